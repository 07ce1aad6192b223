/*
 * Plays sequences placed as elements on a room's layers: each step moves an instance's head, wraps
 * it, evaluates the track tree into a reused tree of nodes, and drives the game instances, sounds
 * and particle systems its tracks name. Sequence_StepRoom updates the elements first and queues
 * the message and moment keyframes they passed, then fires the queues, because firing runs
 * scripts. Instances and emitters sit in maps keyed by a copy of the evaluation-context stack, so
 * the creation passes and the evaluation must push the same objects in the same order to reach the
 * same entry. Layer code enters through the build, release and draw hooks; drawing runs the same
 * update without moving the head. Scripts run by events may destroy nearly anything, so instances
 * are found again by index or id afterwards.
 */
#include "vm/RValueStruct.h"
#include "animation/SequencePlayback.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "animation/ScriptProps.h"
#include "audio/AudioBridge.h"
#include "QBAL/src/AudioEmitters.h"
#include "audio/AudioStructs.h"
#include "animation/Sequence.h"
#include "animation/SequenceEval.h"
#include "graphics/fonts/TextLayout.h"
#include "data/ds/DsCore.h"
#include "data/ds/DsMap.h"
#include "game/Event.h"
#include "game/Instance.h"
#include "game/InstanceCreate.h"
#include "game/InstanceVariables.h"
#include "game/Object.h"
#include "game/Room.h"
#include "graphics/layers/LayerManager.h"
#include "graphics/sprites/Sprite.h"
#include "vm/Error.h"
#include "vm/Exception.h"
#include "vm/GCHooks.h"
#include "vm/Method.h"
#include "vm/RValueConvert.h"
#include "vm/VMExec.h"

// Indexed by a sequence instance's own index. A freed slot holds null until
// SequenceInstance_Create takes it again, so an index kept across a script call may name another
// instance; callers that keep one compare the pointer as well.
std::vector<CSequenceInstance*> g_SequenceInstances;
// Callbacks into the particle system. EvaluateParticleTrack does nothing unless create, destroy,
// step and exists are all set, while StopParticles needs destroy alone.
SequenceParticleHooks g_SequenceParticleHooks;

namespace {

// ---------------------------------------------------------------------------
// "SequenceInstance"

const char kNotArray[] = "trying to index a property which is not an array";

// The accessors below test the result for null and then return without writing a value or raising
// an error.
CSequenceInstance* Self(CScriptObject* o) { return SequenceInstance_FromObject(o); }

// Guards the properties that hold one value: if the script gave an index, it raises an error and
// returns false, and the accessor stops. Getters pass 0 for `at` and setters pass 1, which picks
// the helper that looks for the index.
bool Scalar(int32_t argc, RValue** args, int32_t at)
{
    // The index value itself is thrown away; what counts is whether one was given.
    int64_t i;
    if (at == 1 ? Prop_WriteIndex(argc, args, &i) : Prop_Index(argc, args, at, &i)) {
        VM_Error(kNotArray);
        return false;
    }
    return true;
}

// Hands out the sequence struct when the stored index still resolves, and otherwise the bare
// number, so a script can still read which index was set.
void GetSequence(CScriptObject* self, CScriptObject*, RValue* result, int32_t argc, RValue** args)
{
    CSequenceInstance* in = Self(self);
    if (in == nullptr || !Scalar(argc, args, 0)) return;
    if (CSequence* s = Sequence_Get(in->sequence)) return RValue_SetStructOrUndefined(result, s);
    Prop_SetNumber(result, in->sequence);
}

// Takes a sequence struct or a number. A value that names no sequence prints a debug line and
// leaves the old sequence in place. Just the index is stored; head, direction and flags stay as
// they were.
void SetSequence(CScriptObject* self, CScriptObject*, RValue*, int32_t argc, RValue** args)
{
    CSequenceInstance* in = Self(self);
    const RValue* v = Prop_Value(argc, args);
    if (in == nullptr || v == nullptr || !Scalar(argc, args, 1)) return;
    if ((v->kind & KIND_MASK) == VALUE_OBJECT) {
        if (v->obj == nullptr) return Debug_Printf("sequence property - invalid sequence specified\n");
        CSequence* s = Sequence_FromObject(v->obj);
        if (s == nullptr) return Debug_Printf("sequence property - specified object is not a sequence\n");
        in->sequence = s->index;
        return;
    }
    // A value that is no struct is read as a number and saturated, not wrapped, so something like
    // 1e12 cannot land on a small valid index by accident.
    const int32_t i = Double_SaturateToInt32(RValue_ToReal(v));
    if (Sequence_Get(i) == nullptr) return Debug_Printf("sequence property - specified sequence does not exist\n");
    in->sequence = i;
}

void GetHead(CScriptObject* self, CScriptObject*, RValue* result, int32_t argc, RValue** args)
{
    CSequenceInstance* in = Self(self);
    if (in != nullptr && Scalar(argc, args, 0)) Prop_SetNumber(result, in->headPosition);
}

// Clamps the new head to 0 through the sequence's length: with length 60, setting 75 gives 60 and
// setting -3 gives 0. Without a valid sequence just the lower bound applies.
void SetHead(CScriptObject* self, CScriptObject*, RValue*, int32_t argc, RValue** args)
{
    CSequenceInstance* in = Self(self);
    const RValue* v = Prop_Value(argc, args);
    if (in == nullptr || v == nullptr || !Scalar(argc, args, 1)) return;
    float h = float(RValue_ToReal(v));
    // The negated test also turns NaN into 0, which a plain h < 0 would let through.
    if (!(h > 0)) h = 0;
    if (const CSequence* s = Sequence_Get(in->sequence); s != nullptr && h >= s->length) h = s->length;
    // Both positions move together, so the jump does not look like travel from the old head to the
    // new one.
    in->headPosition = in->previousHeadPosition = h;
}

void GetDirection(CScriptObject* self, CScriptObject*, RValue* result, int32_t argc, RValue** args)
{
    CSequenceInstance* in = Self(self);
    if (in != nullptr && Scalar(argc, args, 0)) Prop_SetNumber(result, in->headDirection);
}

// Keeps just the sign: 0.3 stores 1 and -5 stores -1. Zero and NaN fail both tests and leave the
// direction unchanged.
void SetDirection(CScriptObject* self, CScriptObject*, RValue*, int32_t argc, RValue** args)
{
    CSequenceInstance* in = Self(self);
    const RValue* v = Prop_Value(argc, args);
    if (in == nullptr || v == nullptr || !Scalar(argc, args, 1)) return;
    const double d = RValue_ToReal(v);
    if (d > 0) in->headDirection = 1;
    else if (d < 0) in->headDirection = -1;
}

template <float CSequenceInstance::*Field, bool NonNegative>
void GetFloat(CScriptObject* self, CScriptObject*, RValue* result, int32_t argc, RValue** args)
{
    CSequenceInstance* in = Self(self);
    if (in != nullptr && Scalar(argc, args, 0)) Prop_SetNumber(result, in->*Field);
}

// With NonNegative, negative values and NaN are stored as 0, as for volume. The row for speedScale
// passes false, because a negative scale is a legal way to run the head backwards.
template <float CSequenceInstance::*Field, bool NonNegative>
void SetFloat(CScriptObject* self, CScriptObject*, RValue*, int32_t argc, RValue** args)
{
    CSequenceInstance* in = Self(self);
    const RValue* v = Prop_Value(argc, args);
    if (in == nullptr || v == nullptr || !Scalar(argc, args, 1)) return;
    float f = float(RValue_ToReal(v));
    if (NonNegative && !(f > 0)) f = 0;
    in->*Field = f;
}

template <bool CSequenceInstance::*Field>
void GetFlag(CScriptObject* self, CScriptObject*, RValue* result, int32_t argc, RValue** args)
{
    CSequenceInstance* in = Self(self);
    if (in != nullptr && Scalar(argc, args, 0)) Prop_SetNumber(result, in->*Field ? 1 : 0);
}

void GetElementId(CScriptObject* self, CScriptObject*, RValue* result, int32_t argc, RValue** args)
{
    CSequenceInstance* in = Self(self);
    if (in != nullptr && Scalar(argc, args, 0)) Prop_SetNumber(result, in->elementID);
}

// Lists the top-level nodes by following nextSibling; nodes of sub-tracks and nested sequences
// hang below them through firstChild and are not included. The size limit ends the walk even if
// the chain were to loop.
void GetActiveTracks(CScriptObject* self, CScriptObject*, RValue* result, int32_t argc, RValue** args)
{
    CSequenceInstance* in = Self(self);
    if (in == nullptr) return;
    std::vector<CSequenceEvalNode*> list;
    for (CSequenceEvalNode* n = in->activeTracks; n != nullptr && list.size() < size_t(kSequenceMaxTrackVisits);
         n = n->nextSibling)
        list.push_back(n);
    Prop_GetObjectList(result, argc, args, list, "trying to access index %d from an array with %d elements");
}

// Rows with a null setter have no write function. For paused that matters: the flag has to change
// through Pause and Resume, which also handle the sounds and the driven instances.
const NativePropertyRow kInstanceRows[] = {
    {"sequence", GetSequence, SetSequence},
    {"headPosition", GetHead, SetHead},
    {"headDirection", GetDirection, SetDirection},
    {"speedScale", GetFloat<&CSequenceInstance::speedScale, false>, SetFloat<&CSequenceInstance::speedScale, false>},
    {"volume", GetFloat<&CSequenceInstance::volume, true>, SetFloat<&CSequenceInstance::volume, true>},
    {"paused", GetFlag<&CSequenceInstance::paused>, nullptr},
    {"finished", GetFlag<&CSequenceInstance::finished>, nullptr},
    {"elementID", GetElementId, nullptr},
    {"activeTracks", GetActiveTracks, nullptr},
};
// Each constructor passes this same address to InitNativeClass, so the instances share one
// prototype.
CScriptObject* s_instanceProto = nullptr;

// Set by Sequence_InstallLayerHooks; until then it is null and readers fall back to 60.
double (*s_frameRate)() = nullptr;

} // namespace

// Sets up the script side only. The table slot, the index and the collector root come from
// SequenceInstance_Create, so an instance made directly would not be found by
// SequenceInstance_Get.
CSequenceInstance::CSequenceInstance()
{
    objectKind = OBJECT_KIND_SEQUENCE_INSTANCE;
    InitNativeClass(&s_instanceProto, "SequenceInstance", "SequenceInstancePrototype", kInstanceRows,
                    int32_t(sizeof kInstanceRows / sizeof kInstanceRows[0]));
}

// Reports to the collector what this instance keeps alive. The sequence is held by index and the
// driven instances by id, so both must be looked up here; the collector could not find them by
// following pointers. A false from the base ends the marking.
bool CSequenceInstance::Mark(uint32_t* liveBits, int32_t bitCount)
{
    if (!CScriptObject::Mark(liveBits, bitCount)) return false;
    if (CSequence* s = Sequence_Get(sequence)) GC_Remember(s, false);
    if (activeTracks != nullptr) GC_Remember(activeTracks, false);
    for (const auto& [key, state] : instanceStates)
        if (CInstance* inst = state.instanceId >= 0 ? CInstance::Find(state.instanceId) : nullptr)
            GC_Remember(inst, false);
    return true;
}

namespace {

// Copies the stack as it stands. For a top-level instance track that is sequence, track, keyframe,
// payload; one nesting level deeper it is eight objects long. The full path is what gives the same
// sequence, nested in two places, separate instances and sounds.
SequenceKeyList CurrentKey()
{
    const std::vector<CScriptObject*>& stack = Sequence_EvalContext();
    return SequenceKeyList(stack.begin(), stack.end());
}

// An instance can still be found by id while it is flagged as gone, so callers test this before
// they destroy or drive one.
bool Alive(const CInstance* inst) { return inst != nullptr && !(inst->instanceFlags & IF_GONE_MASK); }

// Creates an instance that a sequence drives, at 0,0; the first evaluation moves it to its place.
// Returns null if no room is running, the object does not exist, or one of its own creation events
// removed it. Without a layer the work is left to Instance_CreateDepth, which is given the owner.
CInstance* MakeDriven(CSequenceInstance* owner, int32_t objectIndex, int32_t layerId)
{
    if (g_RunRoom == nullptr || !Object_Exists(objectIndex)) return nullptr;
    CLayer* layer = layerId >= 0 ? CLayerManager::GetLayerFromID(g_RunRoom, layerId) : nullptr;
    if (layer == nullptr) return Instance_CreateDepth(objectIndex, 0, 0, 0, owner, nullptr);
    CInstance* inst = Room_CreateInstanceLayer(0, 0, layer, objectIndex);
    if (inst == nullptr) return nullptr;
    // Flags and owner are set before any event runs, so the pre-create and create code already
    // sees the instance as part of the sequence.
    inst->instanceFlags |= IF_SEQUENCE_CREATED | IF_IN_SEQUENCE | IF_SEQUENCE_OWNED;
    inst->sequenceInstance = owner;
    GC_WriteBarrier(owner, inst);
    // The id is saved because after the events the pointer may no longer be valid; from here on a
    // lookup decides whether the instance still exists.
    const int32_t id = inst->id;
    // Create runs only if pre-create succeeded and the id still leads to this same instance.
    // IF_CREATED is raised before the Create event, not after it.
    if (Instance_PerformEvent(inst, inst, EV_PRECREATE, 0) && CInstance::Find(id) == inst) {
        inst->instanceFlags |= IF_CREATED;
        Instance_PerformEvent(inst, inst, EV_CREATE, 0);
    }
    return CInstance::Find(id);
}

// Walks a track tree as the creation passes do: every track, every
// keyframe, nested sequences through their keyframes' payloads.
template <typename F>
void WalkTracks(CSequenceTrack* tracks, int64_t& budget, int32_t depth, F&& visit)
{
    // Two limits end the walk quietly: this depth, counted over sub-tracks and nested sequences
    // alike, and the budget, which is shared by reference through the whole recursion and so also
    // stops a sibling list that loops.
    if (depth > 64) return;
    for (CSequenceTrack* t = tracks; t != nullptr && budget > 0; t = t->next) {
        --budget;
        Sequence_PushEvalContext(t);
        visit(t);
        if (t->type == SEQTRACK_SEQUENCE && t->keyframes != nullptr) {
            // A copy, because `visit` may run Create events whose scripts change the keyframe
            // store while it is being walked. The channel lists below are copied for the same
            // reason.
            const std::vector<CSequenceKeyframe*> keys = t->keyframes->keyframes;
            for (CSequenceKeyframe* k : keys) {
                if (k == nullptr) continue;
                Sequence_PushEvalContext(k);
                for (const auto& [ch, d] : std::vector(k->channels)) {
                    CSequence* nested = d != nullptr ? Sequence_Get(d->ints[0]) : nullptr;
                    // A sequence already on the stack is not entered again; one that contains
                    // itself would otherwise be expanded until a limit stopped it.
                    if (nested == nullptr || Sequence_EvalContextHas(nested)) continue;
                    Sequence_PushEvalContext(d);
                    Sequence_PushEvalContext(nested);
                    WalkTracks(nested->tracks, budget, depth + 1, visit);
                    Sequence_PopEvalContext();
                    Sequence_PopEvalContext();
                }
                Sequence_PopEvalContext();
            }
        }
        // The track is still on the stack here, so keys made inside its sub-tracks include it,
        // just as they do when EvaluateTracks descends.
        WalkTracks(t->subTracks, budget, depth + 1, visit);
        Sequence_PopEvalContext();
    }
}

} // namespace

// Works in two modes. With overrideObject -1 it makes the missing instance for each payload of the
// instance tracks. With an object index it creates nothing and rewrites the entries of payloads
// that name this object, so that a later call in the first mode makes the replacement or leaves a
// supplied instance in use.
void CSequenceInstance::CreateInstances(CSequenceTrack* tracks, int32_t overrideObject, int32_t replacement,
                                        int32_t layerId)
{
    int64_t budget = kSequenceMaxTrackVisits;
    // Ids are kept, not pointers: a Create event may destroy anything.
    const int32_t self = index;
    WalkTracks(tracks, budget, 0, [&](CSequenceTrack* t) {
        // Checked on each visit: once a Create event has freed this sequence instance, the
        // remaining tracks are passed over.
        if (t->type != SEQTRACK_INSTANCE || t->keyframes == nullptr || SequenceInstance_Get(self) != this) return;
        const std::vector<CSequenceKeyframe*> keys = t->keyframes->keyframes;
        for (CSequenceKeyframe* k : keys) {
            if (k == nullptr) continue;
            Sequence_PushEvalContext(k);
            for (const auto& [ch, d] : std::vector(k->channels)) {
                if (d == nullptr || d->ints[0] == -1) continue;
                Sequence_PushEvalContext(d);
                const SequenceKeyList key = CurrentKey();
                auto it = instanceStates.find(key);
                if (overrideObject != -1) {
                    if (overrideObject == d->ints[0]) {
                        if (it != instanceStates.end()) {
                            CInstance* old = it->second.owned ? CInstance::Find(it->second.instanceId) : nullptr;
                            // The entry goes before Instance_Destroy is called, since the Destroy
                            // event may run scripts that change the map and make the iterator
                            // invalid.
                            instanceStates.erase(it);
                            if (Alive(old)) Instance_Destroy(old);
                        }
                        SequenceInstanceState st;
                        // A replacement above 9999 is taken as the id of an existing instance:
                        // 100004 is stored as instanceId and not marked owned, so DestroyInstances
                        // detaches it but does not destroy it. A smaller one, such as 12, is
                        // stored as an object index, marked owned, and turned into an instance
                        // later.
                        if (replacement > 9999) st.instanceId = replacement;
                        else st.objectIndex = replacement, st.owned = true;
                        instanceStates[key] = st;
                    }
                } else if (it != instanceStates.end()) {
                    // An entry that names an object but has no instance was left by the override
                    // mode; its object is made in place of the payload's own.
                    if (it->second.objectIndex != -1 && it->second.instanceId == -1) {
                        const int32_t object = it->second.objectIndex;
                        CInstance* made = MakeDriven(this, object, layerId);
                        // Creating the instance ran scripts, so the map is searched again; the old
                        // iterator may be dead and the entry may be gone.
                        auto again = instanceStates.find(key);
                        if (made != nullptr && again != instanceStates.end()) again->second.instanceId = made->id;
                    }
                } else {
                    // The placeholder is in the map while the Create event runs, so a nested pass
                    // finds an entry and does not make a second instance. If creation fails it
                    // stays with objectIndex -1, and the branch above does not try again.
                    instanceStates[key] = SequenceInstanceState{-1, -1, true};
                    CInstance* made = MakeDriven(this, d->ints[0], layerId);
                    auto again = instanceStates.find(key);
                    if (made != nullptr && again != instanceStates.end()) again->second.instanceId = made->id;
                }
                Sequence_PopEvalContext();
            }
            Sequence_PopEvalContext();
        }
    });
}

// Lets go of the driven instances without destroying them: they lose the in-sequence flag and the
// back pointer, but their map entries stay, so the next evaluation can take them up again. Used
// when the sequence pauses or ends.
void CSequenceInstance::ReleaseInstances()
{
    for (auto& [key, st] : instanceStates) {
        CInstance* inst = st.instanceId >= 0 ? CInstance::Find(st.instanceId) : nullptr;
        if (inst == nullptr) continue;
        inst->instanceFlags &= ~IF_IN_SEQUENCE;
        inst->sequenceInstance = nullptr;
    }
}

// Detaches each instance and destroys those marked owned; instances supplied through an override
// live on.
void CSequenceInstance::DestroyInstances()
{
    // A Destroy event may run scripts that change the map: walk a copy.
    const auto states = instanceStates;
    for (const auto& [key, st] : states) {
        CInstance* inst = st.instanceId >= 0 ? CInstance::Find(st.instanceId) : nullptr;
        // The live entry is cleared before the Destroy event can run, so scripts that come back
        // here find no id and the same instance is not destroyed twice.
        if (auto it = instanceStates.find(key); it != instanceStates.end()) it->second.instanceId = -1;
        if (inst == nullptr) continue;
        inst->instanceFlags &= ~(IF_IN_SEQUENCE | IF_SEQUENCE_CREATED);
        inst->sequenceInstance = nullptr;
        if (st.owned && Alive(inst)) Instance_Destroy(inst);
    }
}

namespace {
// Declared ahead for Pause, which stands before the definition. The unnamed namespace blocks of
// one source file are a single namespace, so both name the same function.
bool AudioOn(const char* name);
} // namespace

// Pauses the playing sounds and releases the instances; a second call does nothing. The library is
// asked first whether a sound is already paused, so the pause call goes just to sounds that are
// running.
void CSequenceInstance::Pause()
{
    if (paused) return;
    paused = true;
    for (auto& [key, st] : audioStates) {
        uint8_t isPaused = 0;
        if (st.sound >= 0 && AudioOn("Audio_SoundPause") && QBAL_AudioIsPaused(st.sound, &isPaused) == 0 && !isPaused)
            Audio_CheckError(QBAL_AudioPause(st.sound));
    }
    ReleaseInstances();
}

namespace {

// The audio library through the bridge's guard: nothing when audio is off
// or not running.
bool AudioOn(const char* name) { return Audio_Guard(name); }
// False for a negative handle, for audio that is off, and for a query that fails, so callers can
// pass st.emitter unchecked even when it is -1.
bool EmitterExists(int32_t e)
{
    uint8_t yes = 0;
    return e >= 0 && AudioOn("Audio_EmitterExists") && QBAL_EmitterExists(e, &yes) == 0 && yes != 0;
}
// Ignores negative handles, so entries that never started a sound can be passed in as they are.
void SoundStop(int32_t sound)
{
    if (sound >= 0 && AudioOn("Audio_SoundStop")) Audio_CheckError(QBAL_AudioStop(sound));
}

} // namespace

// Undoes Pause for the sounds. The instances released there are not attached here;
// EvaluateInstanceTrack does that at the next evaluation.
void CSequenceInstance::Resume()
{
    if (!paused) return;
    paused = false;
    for (auto& [key, st] : audioStates) {
        uint8_t isPaused = 0;
        if (st.sound >= 0 && AudioOn("Audio_SoundResume") && QBAL_AudioIsPaused(st.sound, &isPaused) == 0 && isPaused)
            Audio_CheckError(QBAL_AudioResume(st.sound));
    }
}

// Gives each payload of the audio tracks an emitter of its own, made before the first evaluation.
// An entry is stored only if the library really made the emitter; without an entry
// EvaluateAudioTrack skips the payload, so with audio off the sequence simply plays silently.
void CSequenceInstance::CreateAudioEmitters(CSequenceTrack* tracks)
{
    int64_t budget = kSequenceMaxTrackVisits;
    WalkTracks(tracks, budget, 0, [&](CSequenceTrack* t) {
        if (t->type != SEQTRACK_AUDIO || t->keyframes == nullptr) return;
        for (CSequenceKeyframe* k : t->keyframes->keyframes) {
            if (k == nullptr) continue;
            Sequence_PushEvalContext(k);
            for (const auto& [ch, d] : k->channels) {
                if (d == nullptr || d->ints[0] == -1) continue;
                Sequence_PushEvalContext(d);
                const SequenceKeyList key = CurrentKey();
                int32_t emitter = -1;
                // An existing key keeps its emitter, so calling this twice does not make
                // duplicates.
                if (audioStates.find(key) == audioStates.end() && AudioOn("Audio_EmitterCreate") &&
                    QBAL_EmitterCreate(&emitter) == 0 && EmitterExists(emitter))
                    audioStates[key] = SequenceAudioState{-1, 1, emitter};
                Sequence_PopEvalContext();
            }
            Sequence_PopEvalContext();
        }
    });
}

// Stops the sounds when the sequence ends but keeps the emitters, so the same entries can play
// again if the head is moved back. StopAudio is the final version that frees them.
void CSequenceInstance::StopTrackAudio()
{
    for (auto& [key, st] : audioStates) {
        SoundStop(st.sound);
        st.sound = -1;
        // The emitter goes back to the main bus; the library refuses to
        // clear the main bus itself.
        if (!EmitterExists(st.emitter)) continue;
        CScriptObject* b = Audio_EmitterGetBus(st.emitter);
        AudioBusStruct* bus = AudioBus_FromObject(b);
        if (bus != nullptr && b != Audio_MainBusStruct() && AudioOn("Audio_BusClearEmitters"))
            Audio_CheckError(QBAL_BusClearEmitters(bus->busHandle));
    }
}

// Final teardown: stops the sounds and frees the emitters. The entries stay in the map with both
// handles at -1, which SoundStop and EmitterExists pass over, so a second call has no effect.
void CSequenceInstance::StopAudio()
{
    for (auto& [key, st] : audioStates) {
        SoundStop(st.sound);
        if (EmitterExists(st.emitter)) Audio_CheckError(QBAL_EmitterFree(st.emitter));
        st.sound = st.emitter = -1;
    }
}

// The map is moved out and emptied before the destroy hook runs, so nothing called from the hook
// can find a system that is being destroyed.
void CSequenceInstance::StopParticles()
{
    const auto states = std::move(particleStates);
    particleStates.clear();
    for (const auto& [key, st] : states)
        if (st.system != -1 && g_SequenceParticleHooks.destroy != nullptr) g_SequenceParticleHooks.destroy(st.system);
}

// Gives null for a negative index, one past the table, and a freed slot, so callers can pass an
// index they stored earlier without checking its range.
CSequenceInstance* SequenceInstance_Get(int64_t index)
{
    return index >= 0 && index < int64_t(g_SequenceInstances.size()) ? g_SequenceInstances[size_t(index)] : nullptr;
}

// Takes the lowest free slot: with slots A, null, C the new instance gets index 1. It is added as
// a collector root, which holds it until SequenceInstance_Free removes it.
CSequenceInstance* SequenceInstance_Create()
{
    size_t slot = 0;
    while (slot < g_SequenceInstances.size() && g_SequenceInstances[slot] != nullptr) ++slot;
    if (slot == g_SequenceInstances.size()) g_SequenceInstances.push_back(nullptr);
    auto* in = new CSequenceInstance();
    in->index = int32_t(slot);
    g_SequenceInstances[slot] = in;
    GCRoots_Add(in);
    return in;
}

// Gives up the slot and the root; the object itself is left to the collector. Driven instances,
// sounds and particle systems are not touched here, so they must be torn down first, as
// ReleaseHook does. The comparison with the slot keeps an instance that no longer owns its index
// from evicting the new holder.
void SequenceInstance_Free(CSequenceInstance* in)
{
    if (in == nullptr || SequenceInstance_Get(in->index) != in) return;
    g_SequenceInstances[size_t(in->index)] = nullptr;
    GCRoots_Remove(in);
}

// Unlike ReleaseHook, it runs no clean-up methods and destroys no driven instances.
void SequenceInstance_FreeAll()
{
    for (CSequenceInstance* in : g_SequenceInstances) {
        // Game end: the audio and particle systems empty their own tables.
        if (in != nullptr) GCRoots_Remove(in);
    }
    g_SequenceInstances.clear();
}

// Brings a head that has moved past either end back into the sequence, by loop mode: 0 stops at
// the ends, 1 starts over, 2 bounces; other modes leave the head alone. Both flags are cleared
// first, even for a null sequence. Mode 2 also rewrites the direction.
void Sequence_WrapHeadPosition(const CSequence* s, float* head, float* direction, bool* endReached, bool* wrapped)
{
    *endReached = *wrapped = false;
    if (s == nullptr) return;
    const float L = s->length;
    float h = *head;
    switch (s->loopmode) {
    case 0:
        // Being at an end counts as finished only when travelling outwards: with length 60, a head
        // of 61 moving forward becomes 60 and ends, while a head of 0 moving forward is just the
        // start.
        if (h <= 0) {
            h = 0;
            if (*direction < 0) *endReached = *wrapped = true;
        } else if (!(h < L)) {
            h = L;
            if (*direction > 0) *endReached = *wrapped = true;
        }
        break;
    case 1:
    case 2:
        // The valid range excludes the length itself, so in mode 1 a head of exactly 60 out of 60
        // is already frame 0 of the next round.
        if (!(h >= 0 && h < L)) {
            *wrapped = true;
            // No length to wrap into: the head rests at 0 (no division by 0).
            if (!(L > 0) || !std::isfinite(h)) {
                h = 0;
                break;
            }
            if (s->loopmode == 1) {
                // With length 60, 65 becomes 5. fmod keeps the sign, so -5 stays -5 and gets the
                // length added to give 55. A tiny negative remainder can round up to exactly 60 in
                // that addition, which the last test sends to 0.
                h = std::fmod(h, L);
                if (h < 0) h += L;
                if (h >= L) h = 0;
            } else {
                // Counts how many lengths the head has covered; on odd ones it is travelling back.
                // With length 60, 65 is one length and 5 over, giving 55 and direction -1; 125 is
                // two lengths and 5 over, giving 5 and direction 1. Taking the absolute value
                // reflects -5 to 5.
                const float a = std::fabs(h);
                const double n = std::trunc(double(a) / double(L));
                h = std::fmod(a, L);
                if (std::fmod(n, 2.0) != 0) {
                    h = L - h;
                    *direction = -1;
                } else {
                    *direction = 1;
                }
            }
        }
        break;
    default:
        break;
    }
    *head = h;
}

namespace {

// What one step's sequence pass collected. Messages keep copies of their
// texts; moments name their keyframe by sequence and position and are found
// again when they fire, since the scripts that run in between may change
// or drop anything.
struct QueuedMessage {
    // Goes into the event map as element_id, so a handler can tell which element sent the message.
    int32_t elementId;
    std::vector<std::string> texts;
};
struct QueuedMoment {
    int32_t sequence;
    int32_t keyframe;
    // Compared with the keyframe now at that position before it is followed; after scripts have
    // run it may point to nothing.
    const CSequenceKeyframe* expected;
    int32_t instance;
};
// Filled by CollectEvents during the updates and emptied by Sequence_StepRoom, so no script runs
// while elements are still being updated.
std::vector<QueuedMessage> s_messages;
std::vector<QueuedMoment> s_moments;

// Kept apart from s_messages because sprite messages are fired by their own call,
// Sprite_FireMessageEvents, under another event type.
std::vector<QueuedMessage> s_spriteMessages;

// The keyframes of `store` passed between `from` and `to`, in the order of
// travel (both runs of a wrapped or bounced step).
template <typename F>
void Passed(const CSequenceKeyframeStore* store, const CSequence* s, double frameRate, float speedScale,
            float direction, float from, float to, bool wrapped, F take)
{
    if (store == nullptr || store->keyframes.empty()) return;
    float rate = s->playbackSpeed;
    // Speed type 0 counts frames per second, so it is turned into frames per game step: 30 at a
    // frame rate of 60 gives 0.5. A frame rate of 0 gives 0, not a division by zero.
    if (s->playbackSpeedType == 0) rate = frameRate > 0 ? float(double(rate) / frameRate) : 0.0f;
    // A scale of 0 is not multiplied in, so it does not bring the rate down to 0.
    if (speedScale != 0 || std::isnan(speedScale)) rate *= speedScale;
    float d = direction;
    // The range search gets a positive rate, so a negative one is folded into the direction: rate
    // -0.5 going forward becomes 0.5 going backward.
    if (rate < 0) {
        rate = -rate;
        d = -d;
    }
    // Two runs, since a wrapped or bounced step covers one stretch before the turn and one after
    // it. A first index of -1 marks an unused run.
    int32_t first[2], last[2];
    if (!store->FindKeyframeRangeLooped(s->loopmode, rate > 0 ? 1.0f / rate : 0.0f, s->length, from, to, d, first,
                                        last, true, wrapped))
        return;
    for (int r = 0; r < 2; ++r) {
        if (first[r] == -1) continue;
        const int32_t step = first[r] <= last[r] ? 1 : -1;
        // Both ends are included, and the test comes after the call, so a run can go downwards:
        // first 4 and last 2 take 4, 3, 2. A run with equal ends takes its single keyframe.
        for (int32_t i = first[r];; i += step) {
            take(i);
            if (i == last[r]) break;
        }
    }
}

// The texts of a passed message keyframe, copied: scripts run before they fire.
void QueueMessage(std::vector<QueuedMessage>& queue, const CSequenceKeyframe* k, int32_t elementId)
{
    const CSequenceKeyframeData* d = k != nullptr ? k->FirstData() : nullptr;
    if (d == nullptr) return;
    QueuedMessage m{elementId, {}};
    // A null text is queued as an empty string, so it still fires an event.
    for (const char* t : d->events) m.texts.emplace_back(t != nullptr ? t : "");
    queue.push_back(std::move(m));
}

// Queues the message and moment keyframes that lie between the previous head and the current one.
// It relies on the head, the direction and the wrapped flag as the wrap left them, so it must come
// after Sequence_WrapHeadPosition in the same update.
void CollectEvents(const CLayerSequenceElement* e, const CSequence* s, const CSequenceInstance* in, double frameRate)
{
    Passed(s->messageEventKeyframes, s, frameRate, in->speedScale, in->headDirection, in->previousHeadPosition,
           in->headPosition, in->wrapped,
           [&](int32_t i) { QueueMessage(s_messages, s->messageEventKeyframes->keyframes[size_t(i)], e->id); });
    Passed(s->momentKeyframes, s, frameRate, in->speedScale, in->headDirection, in->previousHeadPosition,
           in->headPosition, in->wrapped, [&](int32_t i) {
               s_moments.push_back({s->index, i, s->momentKeyframes->keyframes[size_t(i)], in->index});
           });
}

// Fires one event per text, not per keyframe. Each gets a fresh map with the type, element and
// message, published through g_AsyncLoadMap while the handlers run. The sequences' own broadcast
// methods come first, then the objects' events.
void FireMessages(const std::vector<QueuedMessage>& queue, const char* eventType)
{
    for (const QueuedMessage& m : queue) {
        for (const std::string& text : m.texts) {
            const int32_t map = CreateDsMap(3, "event_type", 0.0, eventType, "element_id", double(m.elementId),
                                            nullptr, "message", 0.0, text.c_str());
            // The serial is read under the lock and remembered, because the slot number alone
            // cannot tell this map from a later one.
            DS_Lock();
            const CDS_Map* made = DsMap_Get(map);
            const uint64_t serial = made != nullptr ? made->serial : 0;
            DS_Unlock();
            // The earlier value is put back after each event, so a message fired from inside
            // another asynchronous event leaves the outer handler's map in place.
            const int32_t before = g_AsyncLoadMap;
            g_AsyncLoadMap = map;
            Sequence_PerformEvent(EV_OTHER, 76);
            Event_DispatchOther(76);
            // Only the map this event made, and only while its slot still
            // holds it: a handler may have destroyed it and a new map taken
            // the same slot.
            DS_Lock();
            const CDS_Map* now = DsMap_Get(map);
            if (made != nullptr && now != nullptr && now->serial == serial) DsMap_Destroy(map);
            DS_Unlock();
            g_AsyncLoadMap = before;
        }
    }
}

// Runs the method a slot holds, unbound, with the sequence instance as self;
// a slot without a method does nothing.
void CallMethodIn(CSequenceInstance* in, RValue* slot)
{
    // A missing variable and a value that is not a method end the same way, so callers pass the
    // result of a lookup straight in.
    CScriptMethod* method = slot != nullptr ? Method_FromValue(slot) : nullptr;
    if (method == nullptr) return;
    Method_Bind(method, nullptr);
    RValue result;
    RValue_SetUndefined(&result);
    // An exception is handled here and does not unwind through the callers, which may have a queue
    // half fired or a list of elements half walked.
    try {
        Method_CallWithArgs(in, in, &result, method, 0, nullptr);
    } catch (const QBQVLException& exception) {
        VM_HandleUnhandledException(exception);
    }
    RValue_Free(&result);
}

// Runs the methods of the queued moment keyframes. The queue is moved out first, so moments queued
// while a method runs cannot disturb the loop.
void FireMoments()
{
    const std::vector<QueuedMoment> queue = std::move(s_moments);
    s_moments.clear();
    for (const QueuedMoment& m : queue) {
        // Sequence, instance, position and keyframe are checked again for each moment, since an
        // earlier method may have removed any of them. The range test must come before the access,
        // and a moment that no longer matches is dropped.
        CSequence* s = Sequence_Get(m.sequence);
        CSequenceInstance* in = SequenceInstance_Get(m.instance);
        if (s == nullptr || in == nullptr || m.keyframe >= s->momentKeyframes->GetCount() ||
            s->momentKeyframes->keyframes[size_t(m.keyframe)] != m.expected)
            continue;
        CSequenceKeyframeData* d = m.expected->FirstData();
        CallMethodIn(in, d != nullptr ? d->FindVariable("event") : nullptr);
    }
}

} // namespace

namespace {

// Gives the name of the variable on the sequence that holds the method for an event. Null means
// that sequences have no method for it.
const char* EventMethodName(int32_t type, int32_t number)
{
    if (type == EV_STEP) return number == 1 ? "event_step_begin" : number == 0 ? "event_step" : number == 2 ? "event_step_end" : nullptr;
    if (type == EV_OTHER) return number == 75 ? "event_async_system" : number == 76 ? "event_broadcast_message" : nullptr;
    if (type == EV_CREATE) return "event_create";
    if (type == EV_DESTROY) return "event_destroy";
    if (type == EV_CLEANUP) return "event_clean_up";
    return nullptr;
}

// Calls the sequence's method in `name` (unbound, self the instance).
void CallEventMethod(CSequenceInstance* in, const char* name)
{
    CSequence* s = Sequence_Get(in->sequence);
    CallMethodIn(in, s != nullptr ? s->FindVariable(name) : nullptr);
}

} // namespace

// Runs an event's method for the sequence elements of the running room, leaving out paused and
// finished ones. Create, destroy and clean-up are refused here because they concern one instance
// and go through SequenceInstance_PerformEvent.
void Sequence_PerformEvent(int32_t type, int32_t number)
{
    CRoom* room = g_RunRoom;
    const char* name = EventMethodName(type, number);
    if (room == nullptr || name == nullptr || type == EV_CREATE || type == EV_DESTROY || type == EV_CLEANUP) return;
    // A copy, and every element found again: the methods run scripts.
    const std::vector<int32_t> ids = room->layerState.sequence_element_ids;
    for (int32_t id : ids) {
        // A method may have changed rooms, and the remaining ids belong to the old one.
        if (g_RunRoom != room) return;
        CLayerElementBase* el = CLayerManager::GetElementFromID(room, id);
        if (el == nullptr || el->type != eLayerElement_Sequence) continue;
        CSequenceInstance* in = Sequence_ElementInstance(static_cast<CLayerSequenceElement*>(el));
        if (in == nullptr || in->paused || in->finished) continue;
        CallEventMethod(in, name);
    }
}

// The counterpart of Sequence_PerformEvent for one instance. It also runs for paused and finished
// instances, since the life-cycle events do not depend on playback.
void SequenceInstance_PerformEvent(CSequenceInstance* in, int32_t type)
{
    if (in == nullptr || (type != EV_CREATE && type != EV_DESTROY && type != EV_CLEANUP)) return;
    CallEventMethod(in, EventMethodName(type, 0));
}

CSequenceInstance* Sequence_ElementInstance(const CLayerSequenceElement* e)
{
    return e != nullptr ? SequenceInstance_Get(e->instance_index) : nullptr;
}

// One update of an element, in a fixed order: create what the tracks need on the first run, move
// the head, wrap it, evaluate, collect passed keyframes, then handle the end. With drawOnly the
// head stays put and nothing is queued.
void Sequence_UpdateElement(CLayerSequenceElement* e, bool drawOnly, double frameRate)
{
    CSequenceInstance* in = Sequence_ElementInstance(e);
    if (in == nullptr) return;
    // Without a changed element property there is no work for a draw, for a finished sequence, or
    // for a paused one that has already started. A paused one that has not started goes on, so its
    // instances get made and shown.
    if (e->change_mask == 0 && (drawOnly || in->finished || (in->paused && in->started))) return;
    in->wrapped = false;
    CSequence* s = Sequence_Get(in->sequence);
    if (!in->started) {
        // Set before the Create events run, so an update that comes back to this element does not
        // create a second set.
        in->started = true;
        if (s != nullptr) {
            const int32_t self = in->index;
            Sequence_PushEvalContext(s);
            in->CreateInstances(s->tracks, -1, -1, e->layer != nullptr ? e->layer->id : -1);
            // The instance is looked up first, because a Create event in the line above may have
            // freed it.
            if (SequenceInstance_Get(self) == in) in->CreateAudioEmitters(s->tracks);
            Sequence_PopEvalContext();
            // A Create event may have destroyed the element or the sequence.
            if (SequenceInstance_Get(self) != in || Sequence_ElementInstance(e) != in) return;
            // Read again because a Create event may have given the instance another sequence.
            s = Sequence_Get(in->sequence);
        }
    }
    if (s == nullptr) return;
    in->previousHeadPosition = in->headPosition;
    const bool playing = !drawOnly && !in->paused && !in->finished;
    if (playing) {
        // Frames to move in this step. Speed type 0 counts per second, so 30 at a frame rate of 60
        // is 0.5; other types are used as they are. With a speed scale of 2 and direction -1 the
        // head then moves by -1.
        float speed = s->playbackSpeed;
        if (s->playbackSpeedType == 0) speed = frameRate > 0 ? float(double(speed) / frameRate) : 0.0f;
        in->headPosition += in->speedScale * in->headDirection * speed;
    }
    bool end = false, wrapped = false;
    // Must follow the move and come before the evaluation, which expects a head inside the
    // sequence. In the bouncing mode it can also turn headDirection around.
    Sequence_WrapHeadPosition(s, &in->headPosition, &in->headDirection, &end, &wrapped);
    in->wrapped = wrapped;
    Sequence_EvaluateInstance(e, in, e->change_mask != 0, frameRate);
    if (playing) CollectEvents(e, s, in, frameRate);
    // Comes after the evaluation on purpose: evaluating attaches the driven instances again, so
    // releasing them earlier would be undone at once.
    if (end) {
        in->ReleaseInstances();
        in->StopTrackAudio();
    }
    // Set anew by each update, not latched, so a sequence whose head was moved off the end counts
    // as playing again. It is stored last, so the evaluation above still treats the closing frame
    // as running.
    in->finished = end;
    // Cleared at the very end, because the evaluation reads single bits of it to decide which
    // values to push to the instances.
    e->change_mask = 0;
}

// Runs one game step for a room: updates its sequence elements, then fires the queued messages,
// then the moments. Scripts called at the end therefore see the elements already at their new
// positions.
void Sequence_StepRoom(CRoom* room, double frameRate)
{
    if (room == nullptr) return;
    s_messages.clear();
    s_moments.clear();
    // A copy: the messages and moments run scripts after the updates.
    const std::vector<int32_t> ids = room->layerState.sequence_element_ids;
    for (int32_t id : ids) {
        // Each id is resolved just before use, since the Create events of an earlier element may
        // have removed a later one.
        CLayerElementBase* el = CLayerManager::GetElementFromID(room, id);
        if (el == nullptr || el->type != eLayerElement_Sequence) continue;
        Sequence_UpdateElement(static_cast<CLayerSequenceElement*>(el), false, frameRate);
    }
    const std::vector<QueuedMessage> messages = std::move(s_messages);
    s_messages.clear();
    FireMessages(messages, "sequence event");
    FireMoments();
}

// Queues the messages a sprite's sequence passes. No sequence instance is involved, so the caller
// supplies speed, direction and both positions, and the step is treated as not wrapped. Moments
// are not collected.
void Sequence_CollectSpriteMessages(const CSequence* s, int32_t elementId, double frameRate, float speedScale,
                                    float direction, float from, float to)
{
    if (s == nullptr) return;
    const CSequenceKeyframeStore* store = s->messageEventKeyframes;
    Passed(store, s, frameRate, speedScale, direction, from, to, false,
           [&](int32_t i) { QueueMessage(s_spriteMessages, store->keyframes[size_t(i)], elementId); });
}

void Sprite_FireMessageEvents()
{
    const std::vector<QueuedMessage> queue = std::move(s_spriteMessages);
    s_spriteMessages.clear();
    FireMessages(queue, "sprite event");
    // What the handlers collected meanwhile goes with this firing.
    s_spriteMessages.clear();
}

// ---------------------------------------------------------------------------
// Evaluation

namespace {

// State shared by one evaluation of one element. The budget counts tracks over the whole tree,
// nested sequences included; depth counts nested sequences only.
struct EvalPass {
    CLayerSequenceElement* element;
    CSequenceInstance* instance;
    double frameRate = 60;
    int64_t budget = kSequenceMaxTrackVisits;
    int32_t depth = 0;
};

// Row-vector product: a then b.
void Mul(float* out, const float* a, const float* b)
{
    // The product is built in a local array and copied at the end, so `out` may be the same matrix
    // as `a` or `b`.
    float r[16];
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            r[i * 4 + j] = a[i * 4] * b[j] + a[i * 4 + 1] * b[4 + j] + a[i * 4 + 2] * b[8 + j] + a[i * 4 + 3] * b[12 + j];
    std::memcpy(out, r, sizeof r);
}

// Merges the parent's parameters into a child: one that just the parent set is copied, one that
// both set is multiplied or added, and the rest stay. A gain of 0.5 under a parent of 0.8 becomes
// 0.4. Running it twice on the same values would apply the parent twice, so EvaluateTracks calls
// it just for nodes it has re-evaluated.
void Inherit(CSequenceEvalNode* n, const CSequenceEvalNode* p)
{
    const uint64_t own = n->setParams, par = p->setParams, only = par & ~own;
    // The child also takes over bits such as position and scale, whose values reach it through the
    // matrix. That is how EvaluateInstanceTrack learns that a parent moves the instance.
    n->setParams = own | par;
    auto both = [&](int32_t code) { return ((own & par) >> code) & 1; };
    auto onlyP = [&](int32_t code) { return (only >> code) & 1; };
    for (int c = 0; c < 4; ++c) {
        if (onlyP(SEQPARAM_BLEND_MULTIPLY)) n->colourMultiply[c] = p->colourMultiply[c];
        else if (both(SEQPARAM_BLEND_MULTIPLY)) n->colourMultiply[c] *= p->colourMultiply[c];
        if (onlyP(SEQPARAM_BLEND_ADD)) n->colourAdd[c] = p->colourAdd[c];
        else if (both(SEQPARAM_BLEND_ADD)) n->colourAdd[c] += p->colourAdd[c];
    }
    auto mulField = [&](int32_t code, float CSequenceEvalNode::*f) {
        if (onlyP(code)) n->*f = p->*f;
        else if (both(code)) n->*f *= p->*f;
    };
    mulField(SEQPARAM_GAIN, &CSequenceEvalNode::gain);
    mulField(SEQPARAM_PITCH, &CSequenceEvalNode::pitch);
    // One parameter code covers the three falloff values, so they are inherited together.
    mulField(SEQPARAM_FALLOFF, &CSequenceEvalNode::falloffRef);
    mulField(SEQPARAM_FALLOFF, &CSequenceEvalNode::falloffMax);
    mulField(SEQPARAM_FALLOFF, &CSequenceEvalNode::falloffFactor);
    mulField(SEQPARAM_IMAGE_SPEED, &CSequenceEvalNode::imagespeed);
    if (onlyP(SEQPARAM_IMAGE_INDEX)) n->imageindex = p->imageindex;
    else if (both(SEQPARAM_IMAGE_INDEX)) n->imageindex += p->imageindex;
}

// The keyframe of a sequence track that is active at `head`: the one whose
// [key, key + span) holds trunc(head); -1 for none.
int32_t ActiveNestedKeyframe(const CSequenceKeyframeStore* store, float head, float outerLength, float* span)
{
    if (store == nullptr || store->keyframes.empty() || !std::isfinite(head)) return -1;
    // Whole frames decide: at 9.7 a keyframe on frame 10 is not yet active.
    const float h = std::trunc(head);
    for (size_t i = 0; i < store->keyframes.size(); ++i) {
        const CSequenceKeyframe* k = store->keyframes[i];
        if (k == nullptr || k->frame > h) break;
        float len = k->length;
        // A stretched keyframe lasts until the next one, or to the end of the outer sequence. With
        // keys at 0 and 30 in a length of 100, the spans are 30 and 70.
        if (k->stretch)
            len = (i + 1 < store->keyframes.size() && store->keyframes[i + 1] != nullptr ? store->keyframes[i + 1]->frame
                                                                                          : outerLength) -
                  k->frame;
        // The list is taken to be in frame order. In a gap the search goes on, meets a later
        // keyframe, stops and gives -1: keys at 0 (length 10) and 30 leave nothing active at 15.
        if (h >= k->frame && h < k->frame + len) {
            *span = len;
            return int32_t(i);
        }
    }
    return -1;
}

// A nested sequence's local head from the outer one.
float NestedHead(const CSequence* outer, const CSequence* nested, float head, float key, float span, float* dir)
{
    // Frames since the keyframe, held within its span, then scaled by the two speeds. With the
    // outer sequence at 30 and the nested one at 60, both per second, 10 outer frames are 20
    // nested ones.
    float local = std::min(std::max(head, key), key + span) - key;
    float ratio = 1;
    // An outer speed of 0 keeps the ratio at 1 and avoids dividing by zero.
    if (outer->playbackSpeed != 0) {
        ratio = nested->playbackSpeed;
        if (outer->playbackSpeedType == 0) ratio /= outer->playbackSpeed;
    }
    local *= ratio;
    bool end = false, wrapped = false;
    // The nested sequence wraps by its own loop mode, so it can repeat within its span, and a
    // bounce turns *dir. Reaching its end has no effect on the outer sequence.
    Sequence_WrapHeadPosition(nested, &local, dir, &end, &wrapped);
    return local;
}

// Declared ahead because EvaluateNested and EvaluateTracks call each other.
void EvaluateTracks(EvalPass& pass, CSequence* seq, CSequenceEvalNode** slot, CScriptObject* owner,
                    CSequenceEvalNode* parentNode, const float* world, CSequenceTrack* parentTrack,
                    CSequenceTrack* tracks, float head, float prevHead, float direction, bool force);

// Called twice per track. Phase 0 runs before the node's matrix is built and adds the nested
// sequence's origin, which the matrix needs. Phase 1 runs afterwards, with the finished world
// matrix, and evaluates the nested tracks as children of the node.
void EvaluateNested(EvalPass& pass, CSequence* outer, CSequenceEvalNode* node, CSequenceTrack* t, float head,
                    float prevHead, bool reevaluated, int phase, const float* world)
{
    // Cleared first, so a gap between keyframes, a missing sequence or a refused one leaves the
    // node showing nothing.
    node->sequenceIndex = -1;
    node->SetNestedSequence(nullptr);
    CSequenceKeyframeStore* store = t->KeyframeStoreInUse();
    float span = 0;
    const int32_t i = ActiveNestedKeyframe(store, head, outer->length, &span);
    if (i < 0) return;
    CSequenceKeyframe* k = store->keyframes[size_t(i)];
    CSequenceKeyframeData* d = k->FirstData();
    CSequence* nested = d != nullptr ? Sequence_Get(d->ints[0]) : nullptr;
    // A sequence already on the way down is not entered again.
    if (nested == nullptr || Sequence_EvalContextHas(nested) || pass.depth >= 64) return;
    if (phase == 0) {
        // Added only when the parameters were evaluated afresh; on other steps the origin already
        // contains it and would grow each time.
        if (!(node->overrides & SEQOVERRIDE_XORIGIN) && reevaluated) node->xorigin += nested->xorigin;
        if (!(node->overrides & SEQOVERRIDE_YORIGIN) && reevaluated) node->yorigin += nested->yorigin;
        return;
    }
    node->sequenceIndex = nested->index;
    node->SetNestedSequence(nested);
    // Keyframe, payload, sequence: the same order as in WalkTracks. A different order here would
    // give other keys, and the instances and emitters made earlier would not be found.
    Sequence_PushEvalContext(k);
    Sequence_PushEvalContext(d);
    Sequence_PushEvalContext(nested);
    // The starting direction comes from how the outer head travelled, and the nested wrap may turn
    // it.
    float dir = prevHead > head ? -1.0f : 1.0f;
    const float local = NestedHead(outer, nested, head, k->frame, span, &dir);
    // The previous head gets a direction of its own to spoil, so a bounce at the old position does
    // not affect the one passed down.
    float ignored = dir;
    const float localPrev = NestedHead(outer, nested, prevHead, k->frame, span, &ignored);
    ++pass.depth;
    EvaluateTracks(pass, nested, &node->firstChild, node, node, world, t, nested->tracks, local, localPrev, dir,
                   reevaluated);
    --pass.depth;
    Sequence_PopEvalContext();
    Sequence_PopEvalContext();
    Sequence_PopEvalContext();
}

// Works out where the text's origin lies and which font effects are on. Must run before
// RebuildMatrix, since it changes the origin.
void EvaluateText(CSequenceEvalNode* node, CSequenceTrack* t, float head, float length, bool reevaluated)
{
    const CSequenceKeyframeStore* store = t->KeyframeStoreInUse();
    const CSequenceKeyframe* k = store != nullptr ? store->FindKeyframeAt(head, length) : nullptr;
    const CSequenceKeyframeData* d = k != nullptr ? k->FirstData() : nullptr;
    if (d == nullptr) return;
    const int32_t o = d->ints[2]; // origin code 0-8
    // Code 0 would add nothing to either axis, so the text is not measured for it.
    if (reevaluated && o > 0 && o <= 8) {
        float w = node->frameSizeX, h = node->frameSizeY;
        // Text that wraps is aligned in its frame; text that does not is measured, and the frame
        // size is replaced by the real extent.
        if (!d->wrap) Text_MeasureWithFont(d->text != nullptr ? d->text : "", d->ints[0], node->characterSpacing,
                                           node->lineSpacing, node->paragraphSpacing, &w, &h);
        // The code is read as a 3 by 3 grid, column o % 3 and row o / 3, in steps of half the
        // size. Code 5 is column 2, row 1: the full width and half the height.
        if (!(node->overrides & SEQOVERRIDE_XORIGIN)) node->xorigin += float(o % 3) * w * 0.5f;
        if (!(node->overrides & SEQOVERRIDE_YORIGIN)) node->yorigin += float(o / 3) * h * 0.5f;
    }
    FontEffects& fx = node->textEffects;
    fx.effectsEnabled = false;
    // The mask covers bits 24 to 33, the text effect parameters. If none is set, the effects stay
    // off.
    if (!(node->setParams & (uint64_t(0x3FF) << 24))) return;
    // A parameter counts only when it is set and differs from its neutral value: thickness 0, or a
    // white core at alpha 1, changes nothing. Setting just the colour of a glow, outline or shadow
    // does not switch that effect on.
    const bool thick = node->Has(24) && fx.thickness != 0;
    const bool core = node->Has(25) && ((fx.coreColour & 0xFFFFFF) != 0xFFFFFF || fx.coreAlpha != 1);
    fx.glowEnable = (node->Has(26) && fx.glowStart != 0) || (node->Has(27) && fx.glowEnd != 0);
    fx.outlineEnable = node->Has(29) && fx.outlineDistance != 0;
    fx.dropShadowEnable = (node->Has(31) && fx.dropShadowSoftness != 0) ||
                          (node->Has(32) && (fx.dropShadowOffsetX != 0 || fx.dropShadowOffsetY != 0));
    fx.effectsEnabled = thick || core || fx.glowEnable || fx.outlineEnable || fx.dropShadowEnable;
}

// Splits the world matrix into position, angle and scale and writes them to the instances of this
// track. The instance of the active keyframe is shown and those of the others are hidden, so the
// loop visits each keyframe, not just the active one.
void EvaluateInstanceTrack(EvalPass& pass, CSequence* seq, CSequenceEvalNode* node, CSequenceTrack* t, float head,
                           const float* m)
{
    node->instanceId = -4;
    CSequenceKeyframeStore* store = t->KeyframeStoreInUse();
    if (store == nullptr) return;
    // The first row holds (xscale * cos, -xscale * sin), so the angle comes from its direction and
    // the scale from its length; 57.29578 turns radians into degrees. A quarter turn gives the row
    // (0, -1), whose atan2 is -90, so the angle is 90.
    float angle = -std::atan2(m[1], m[0]) * 57.29578f;
    float xscale = std::sqrt(m[0] * m[0] + m[1] * m[1]), yscale = std::sqrt(m[4] * m[4] + m[5] * m[5]);
    const float x = m[12], y = m[13];
    // Row lengths are never negative, so a mirrored axis shows only in the sign of the
    // determinant. A mirrored x axis also reads as a half turn: if the angle disagrees with the
    // node's rotation, x is negated and 180 is taken off again; otherwise y was the mirrored axis.
    if (m[5] * m[0] - m[4] * m[1] < 0) {
        if (std::fabs(angle - node->rotation) > 0.0001f) {
            xscale = -xscale;
            angle -= 180;
        } else {
            yscale = -yscale;
        }
    }
    const int32_t active = store->FindKeyframeIndex(head, seq->length);
    CSequenceInstance* in = pass.instance;
    const CLayerSequenceElement* e = pass.element;
    const CLayer* layer = e->layer;
    for (size_t i = 0; i < store->keyframes.size(); ++i) {
        CSequenceKeyframe* k = store->keyframes[i];
        if (k == nullptr) continue;
        Sequence_PushEvalContext(k);
        for (const auto& [ch, d] : k->channels) {
            Sequence_PushEvalContext(d);
            // Looked up with the path CreateInstances used. An instance that is missing or gone is
            // passed over and not made again here.
            auto it = in->instanceStates.find(CurrentKey());
            CInstance* inst = it != in->instanceStates.end() && it->second.instanceId >= 0
                                  ? CInstance::Find(it->second.instanceId)
                                  : nullptr;
            Sequence_PopEvalContext();
            if (!Alive(inst)) continue;
            // Set on each evaluation, which is what takes an instance back after Pause or the end
            // of the sequence released it.
            inst->instanceFlags |= IF_IN_SEQUENCE | IF_SEQUENCE_CREATED;
            inst->sequenceInstance = in;
            GC_WriteBarrier(in, inst);
            if (int32_t(i) != active) {
                inst->instanceFlags &= ~IF_VISIBLE;
                continue;
            }
            node->instanceId = inst->id;
            inst->instanceFlags |= IF_VISIBLE;
            // Called only when position, angle or scale really changed, so an instance at rest
            // does not have its bounding box recomputed.
            auto dirty = [&] {
                inst->instanceFlags |= 1u << 3;
                inst->MarkBBoxDirty();
            };
            // The position is written only if the track or a parent animates it, the element was
            // moved, or the layer is shifted or a UI layer; otherwise scripts may move the
            // instance freely. The bits of change_mask tested here match the parameter codes: 14
            // position, 8 rotation, 15 scale.
            if ((inst->instanceFlags & IF_ON_UI_LAYER) || node->Has(SEQPARAM_POSITION) || (e->change_mask >> 14 & 1) ||
                (layer != nullptr && (layer->xoffset != 0 || layer->yoffset != 0))) {
                if (inst->x != x || inst->y != y) {
                    inst->x = x, inst->y = y;
                    dirty();
                }
            }
            // The negated comparison is also true for NaN, so a NaN angle reaches the check that
            // reports it.
            if ((node->Has(SEQPARAM_ROTATION) || (e->change_mask >> 8 & 1)) && !(inst->imageAngle == angle)) {
                inst->imageAngle = angle;
                if (std::isnan(angle)) VM_Error("Attempting to set image angle to NaN");
                inst->UpdateDefaultDrawFlag();
                dirty();
            }
            if (node->Has(SEQPARAM_SCALE) || (e->change_mask >> 15 & 1)) {
                if (inst->imageXScale != xscale || inst->imageYScale != yscale) {
                    inst->imageXScale = xscale, inst->imageYScale = yscale;
                    inst->UpdateDefaultDrawFlag();
                    dirty();
                }
            }
            // Combines the track's colour with the element's own tint and alpha: a track alpha of
            // 0.5 on an element at 0.5 gives 0.25. If neither side sets a colour, the instance
            // keeps its own.
            if (node->Has(SEQPARAM_BLEND_MULTIPLY) || (e->image_blend & 0xFFFFFF) != 0xFFFFFF || e->image_alpha != 1) {
                float rgb[3] = {node->colourMultiply[0], node->colourMultiply[1], node->colourMultiply[2]};
                if ((e->image_blend & 0xFFFFFF) != 0xFFFFFF)
                    for (int c = 0; c < 3; ++c) rgb[c] *= float((e->image_blend >> (8 * c)) & 0xFF) / 255.0f;
                auto byte = [](float v) { return uint32_t(Double_ToInt64(double(v) * 255.0)) & 0xFF; };
                // Packed with red in the low byte, the same order in which the element's tint was
                // taken apart above.
                inst->imageBlend = byte(rgb[2]) << 16 | byte(rgb[1]) << 8 | byte(rgb[0]);
                inst->imageAlpha = e->image_alpha * node->colourMultiply[3];
                inst->UpdateDefaultDrawFlag();
            }
            if (node->Has(SEQPARAM_IMAGE_SPEED)) inst->imageSpeed = node->imagespeed;
            if (node->Has(SEQPARAM_IMAGE_INDEX)) inst->imageIndex = node->imageindex;
        }
        Sequence_PopEvalContext();
    }
}

// The effects of an audio track's effect sub-tracks fill its bus from slot
// 7 down, in sub-track order; slots below them are emptied, and the
// emitter is routed to the bus.
void AssignTrackEffects(CSequenceTrack* t, int32_t emitter)
{
    int32_t slot = 7;
    int64_t visits = 0;
    for (CSequenceTrack* s = t->subTracks; s != nullptr && ++visits < kSequenceMaxTrackVisits; s = s->next) {
        AudioEffectStruct* fx = s->type == SEQTRACK_AUDIO_EFFECT ? AudioEffect_FromObject(s->effect) : nullptr;
        if (fx == nullptr) continue;
        // The bus is made at the first effect found, so a track without effects gets none and
        // returns further down.
        if (t->bus == nullptr) {
            AudioBusStruct* made = Audio_BusCreate();
            if (made == nullptr) return;
            Sequence_Store<CScriptObject>(t, t->bus, made);
        }
        // Slots 7 to 0 are in use by now, so a ninth effect raises an error and is left out.
        if (slot < 0) {
            VM_Error("Failed to assign effect to bus. Audio tracks cannot hold more than %d audio effect tracks\n", 8);
            break;
        }
        AudioBusStruct* bus = AudioBus_FromObject(t->bus);
        // Only a changed slot is written, so an effect that stays in place is not assigned again
        // on each step.
        if (bus->slots[slot] != fx) bus->SetEffectSlot(slot, fx);
        --slot;
    }
    AudioBusStruct* bus = AudioBus_FromObject(t->bus);
    if (bus == nullptr) return;
    // Two effects sit in slots 7 and 6, so 5 to 0 are emptied here; that also clears what a since
    // removed sub-track left behind.
    for (; slot >= 0; --slot)
        if (bus->slots[slot] != nullptr) bus->SetEffectSlot(slot, nullptr);
    if (AudioOn("Audio_EmitterSetBus") && Audio_EmitterGetBus(emitter) != bus)
        Audio_CheckError(QBAL_EmitterSetBus(emitter, bus->busHandle));
}

// Starts, stops and updates the sounds of an audio track. Each keyframe payload has its own entry
// with an emitter; the active keyframe's sound plays, and the sounds of the others are stopped.
void EvaluateAudioTrack(EvalPass& pass, CSequence* seq, CSequenceEvalNode* node, CSequenceTrack* t, float head,
                        float prevHead, const float* m)
{
    node->emitterIndex = node->soundIndex = -1;
    CSequenceKeyframeStore* store = t->KeyframeStoreInUse();
    CSequenceInstance* in = pass.instance;
    if (store == nullptr || in->audioStates.empty()) return;
    const float x = m[12], y = m[13];
    // Three volumes multiply: instance 0.5, track 0.8 and sequence 1 give 0.4. `seq` is the
    // sequence that directly holds the track, so inside a nested one its own volume applies.
    const float gain = in->volume * node->gain * seq->volume;
    // With -1 no keyframe matches, so each sound of the track is stopped. An evaluation while
    // paused therefore ends a sound that Pause had merely held; it starts again at the right
    // offset once the instance runs.
    const int32_t active =
        in->paused || in->finished || t->HasAttribute(1) ? -1 : store->FindKeyframeIndex(head, seq->length);
    for (size_t i = 0; i < store->keyframes.size(); ++i) {
        CSequenceKeyframe* k = store->keyframes[i];
        if (k == nullptr) continue;
        Sequence_PushEvalContext(k);
        for (const auto& [ch, d] : k->channels) {
            Sequence_PushEvalContext(d);
            auto it = in->audioStates.find(CurrentKey());
            Sequence_PopEvalContext();
            if (it == in->audioStates.end() || d == nullptr) continue;
            SequenceAudioState& st = it->second;
            AudioBusStruct* bus = AudioBus_FromObject(t->bus);
            const auto stop = [&] {
                if (st.sound == -1) return;
                SoundStop(st.sound);
                st.sound = -1;
                if (bus != nullptr && AudioOn("Audio_BusClearEmitters"))
                    Audio_CheckError(QBAL_BusClearEmitters(bus->busHandle));
            };
            if (int32_t(i) != active) {
                stop();
                continue;
            }
            // A sound belongs to the direction it was started in. It is stopped when the direction
            // turns, and also when the head jumps against it: looping from 58 back to 2 while
            // moving forward gives -56. The block below then starts it afresh in the same call.
            if (st.sound != -1 && (float(st.direction) * in->headDirection < 0 || (head - prevHead) * float(st.direction) < 0))
                stop();
            if (st.sound == -1) {
                if (bus != nullptr && AudioOn("Audio_EmitterSetBus"))
                    Audio_CheckError(QBAL_EmitterSetBus(st.emitter, bus->busHandle));
                st.direction = in->headDirection < 0 ? -1 : 1;
                // Frames already played: forwards from the keyframe, backwards from the last frame
                // of its span. With key 10, length 20 and head 25, going backwards gives 20 - 1 +
                // 10 - 25 = 4.
                double offset = st.direction > 0 ? double(head - k->frame)
                                                 : std::max(0.0, double(k->length) - 1 + k->frame - head);
                // Frames to seconds: a speed per game frame counts game
                // frames, so the frame rate joins in.
                double rate = double(seq->playbackSpeed) * in->speedScale;
                // With a speed of 0.5 per game frame at 60 frames a second the rate is 30, so an
                // offset of 15 frames becomes 0.5 seconds.
                if (seq->playbackSpeedType != 0) rate *= pass.frameRate;
                if (rate > 0) offset /= rate;
                if (AudioOn("Audio_SoundPlay")) {
                    // Placed before it plays, so the sound does not begin at the emitter's old
                    // position.
                    Audio_CheckError(QBAL_EmitterSetPosition(st.emitter, x, y, 0));
                    AudioPlayDescriptor desc;
                    desc.kind = 2;
                    desc.soundId = d->ints[0];
                    desc.emitter = st.emitter;
                    desc.gain = 1.0;
                    desc.loop = d->ints[2] == 1;
                    desc.offset = offset;
                    st.sound = Audio_SoundPlay(desc);
                }
                // A sound that did not start leaves the node without an emitter or a sound. The
                // entry stays at -1, so the next evaluation tries again.
                if (st.sound == -1) continue;
            }
            if (EmitterExists(st.emitter)) {
                // The library keeps no gain or pitch per emitter: they go on
                // the sound the emitter plays.
                Audio_CheckError(QBAL_AudioSetGain(st.sound, gain, 0));
                Audio_CheckError(QBAL_AudioSetPitch(st.sound, node->pitch));
                Audio_CheckError(QBAL_EmitterSetFalloff(st.emitter, node->falloffRef, node->falloffMax, node->falloffFactor));
                Audio_CheckError(QBAL_EmitterSetPosition(st.emitter, x, y, 0));
            }
            AssignTrackEffects(t, st.emitter);
            node->emitterIndex = st.emitter;
            node->soundIndex = st.sound;
        }
        Sequence_PopEvalContext();
    }
}

// Keeps at most one particle system per track path. It lives as long as the same payload stays
// active; when another takes over, or a gap begins, it is destroyed, and a new payload gets a new
// one.
void EvaluateParticleTrack(EvalPass& pass, CSequence* seq, CSequenceEvalNode* node, CSequenceTrack* t, float head,
                           const float* m)
{
    node->particleSystem = -1;
    const SequenceParticleHooks& hooks = g_SequenceParticleHooks;
    if (hooks.create == nullptr || hooks.destroy == nullptr || hooks.step == nullptr || hooks.exists == nullptr) return;
    const CSequenceKeyframeStore* store = t->KeyframeStoreInUse();
    const CSequenceKeyframe* k = store != nullptr ? store->FindKeyframeAt(head, seq->length) : nullptr;
    const CSequenceKeyframeData* p = k != nullptr ? k->FirstData() : nullptr;
    CSequenceInstance* in = pass.instance;
    Sequence_PushEvalContext(t);
    const SequenceKeyList key = CurrentKey();
    Sequence_PopEvalContext();
    auto it = in->particleStates.find(key);
    if (it != in->particleStates.end() && it->second.system != -1 && it->second.payload != p) {
        hooks.destroy(it->second.system);
        it->second.system = -1;
    }
    if (p == nullptr || p->ints[0] == -1) return;
    if (it == in->particleStates.end()) it = in->particleStates.emplace(key, SequenceParticleState{}).first;
    if (it->second.system == -1) it->second.system = hooks.create(p->ints[0]);
    it->second.payload = p;
    const int32_t system = it->second.system;
    // Creation may have failed, or the system may have been destroyed elsewhere; the node then
    // shows none and nothing is stepped.
    if (system == -1 || !hooks.exists(system)) return;
    node->particleSystem = system;
    hooks.step(system, m, in->wrapped);
}

// Evaluates a list of sibling tracks and what lies below them. Nodes are reused by position: the
// n-th track that gets a node takes the n-th node in the chain, and missing ones are added at the
// end. `slot` is the pointer that leads to the next node and `owner` the object that holds it,
// which the write barrier needs.
void EvaluateTracks(EvalPass& pass, CSequence* seq, CSequenceEvalNode** slot, CScriptObject* owner,
                    CSequenceEvalNode* parentNode, const float* world, CSequenceTrack* parentTrack,
                    CSequenceTrack* tracks, float head, float prevHead, float direction, bool force)
{
    for (CSequenceTrack* t = tracks; t != nullptr && pass.budget > 0; t = t->next) {
        --pass.budget;
        // Parameter tracks are read through their parent, and tracks with attribute 2 are left
        // out. Neither takes a node, so `slot` does not advance.
        if (SequenceTrack_IsParameter(t->type) || t->HasAttribute(2)) continue;
        Sequence_PushEvalContext(t);
        CSequenceEvalNode* node = *slot;
        if (node == nullptr) {
            node = new CSequenceEvalNode();
            node->parent = parentNode;
            *slot = node;
            GC_WriteBarrier(owner, node);
        }
        // From here the next node hangs on this one, so slot and owner must move on together.
        slot = &node->nextSibling;
        owner = node;
        Sequence_Store<CSequenceTrack>(node, node->track, t);
        // A node is computed again only if forced or if the head moved. The negated comparison
        // also counts a NaN head as changed.
        const bool re = force || !(node->lastHead == head);
        if (re) {
            const uint32_t mask = parentNode == nullptr
                                      ? 0xFFFFFFFFu
                                      : uint32_t(~parentNode->setParams | parentNode->latchedParams);
            SequenceTrack_EvaluateParams(t, head, seq->length, node, mask);
            node->lastHead = head;
        }
        // Each origin a track shows is added before the matrix is built, because the matrix begins
        // by moving by the negative origin.
        if (t->type == SEQTRACK_GRAPHIC) {
            node->spriteIndex = -1;
            const CSequenceKeyframeStore* store = t->KeyframeStoreInUse();
            const CSequenceKeyframe* k = store != nullptr ? store->FindKeyframeAt(head, seq->length) : nullptr;
            const CSequenceKeyframeData* d = k != nullptr ? k->FirstData() : nullptr;
            if (const CSprite* sprite = d != nullptr ? Sprite_Get(d->ints[0]) : nullptr) {
                node->spriteIndex = d->ints[0];
                if (re && !(node->overrides & SEQOVERRIDE_XORIGIN)) node->xorigin += float(sprite->originX);
                if (re && !(node->overrides & SEQOVERRIDE_YORIGIN)) node->yorigin += float(sprite->originY);
            }
        } else if (t->type == SEQTRACK_SEQUENCE) {
            EvaluateNested(pass, seq, node, t, head, prevHead, re, 0, world);
        } else if (t->type == SEQTRACK_TEXT) {
            EvaluateText(node, t, head, seq->length, re);
        }
        if (re) {
            node->RebuildMatrix();
            if (parentNode != nullptr) {
                // The parent's matrix subtracts the parent's origin, so it is added back here; a
                // child at 0,0 then sits on the parent's origin point and not on its corner.
                // Tracks with the lowest trait bit set do without this.
                if (parentTrack == nullptr || !(parentTrack->traits & 1)) {
                    node->matrix[12] += parentNode->xorigin;
                    node->matrix[13] += parentNode->yorigin;
                }
                Inherit(node, parentNode);
            }
        }
        // Computed even if the node was not evaluated again; node->matrix is local and remains
        // from the last evaluation.
        float here[16];
        Mul(here, node->matrix, world);
        if (t->type == SEQTRACK_SEQUENCE) EvaluateNested(pass, seq, node, t, head, prevHead, re, 1, here);
        else if (t->type == SEQTRACK_INSTANCE) EvaluateInstanceTrack(pass, seq, node, t, head, here);
        else if (t->type == SEQTRACK_AUDIO) EvaluateAudioTrack(pass, seq, node, t, head, prevHead, here);
        else if (t->type == SEQTRACK_PARTICLE) EvaluateParticleTrack(pass, seq, node, t, head, here);
        // `re` is passed as force: children have inherited values from this node, so they must be
        // computed again when it was. The track is still on the stack, as the keys need.
        if (t->subTracks != nullptr)
            EvaluateTracks(pass, seq, &node->firstChild, node, node, here, t, t->subTracks, head, prevHead, direction,
                           re);
        Sequence_PopEvalContext();
    }
}

// Places the sequence's origin at the element's position plus the layer offset, after scale and
// rotation. With origin 10, scale 2, angle 0, x 100 and layer offset 5, m[12] is -20 + 100 + 5 =
// 85, so point 10 lands on 20 + 85 = 105.
void RootMatrix(const CLayerSequenceElement* e, const CSequence* s, float* m)
{
    std::fill(m, m + 16, 0.0f);
    m[0] = m[5] = m[10] = m[15] = 1;
    const CLayer* layer = e->layer;
    const float lx = layer != nullptr ? layer->xoffset : 0, ly = layer != nullptr ? layer->yoffset : 0;
    const float a = e->image_angle * 0.017453292f, c = std::cos(a), sn = std::sin(a);
    const float sx = e->image_xscale, sy = e->image_yscale;
    m[0] = sx * c, m[1] = -sx * sn, m[4] = sy * sn, m[5] = sy * c;
    const float ox = -s->xorigin * sx, oy = -s->yorigin * sy;
    m[12] = ox * c + oy * sn + e->x + lx;
    m[13] = -ox * sn + oy * c + e->y + ly;
}

} // namespace

// Evaluates an instance's whole tree at its current head. The sequence is pushed first, as the
// creation pass in Sequence_UpdateElement does, so that the keys agree.
void Sequence_EvaluateInstance(CLayerSequenceElement* e, CSequenceInstance* in, bool force, double frameRate)
{
    CSequence* s = Sequence_Get(in->sequence);
    if (s == nullptr) return;
    float root[16];
    RootMatrix(e, s, root);
    EvalPass pass{e, in, frameRate};
    Sequence_PushEvalContext(s);
    // A local copy of the chain's head, so the very first node made is stored in the instance
    // afterwards, through the write barrier.
    CSequenceEvalNode* first = in->activeTracks;
    EvaluateTracks(pass, s, &first, in, nullptr, root, nullptr, s->tracks, in->headPosition, in->previousHeadPosition,
                   in->headDirection, force);
    if (first != in->activeTracks) Sequence_Store<CSequenceEvalNode>(in, in->activeTracks, first);
    Sequence_PopEvalContext();
}

namespace {

// Gives a new element its instance, starting from the element's head position and speed. Returns
// false, with nothing created, if the sequence does not exist. The instances and emitters of its
// tracks wait for the first update.
bool BuildHook(CRoom*, CLayer*, CLayerSequenceElement* e)
{
    if (Sequence_Get(e->seq_id) == nullptr) return false;
    CSequenceInstance* in = SequenceInstance_Create();
    in->sequence = e->seq_id;
    in->headPosition = in->previousHeadPosition = e->head_position;
    in->speedScale = e->image_speed;
    in->elementID = e->id;
    // Linked before the create method runs, so that a script can already reach the instance
    // through the element.
    e->instance_index = in->index;
    SequenceInstance_PerformEvent(in, EV_CREATE);
    return true;
}

// Takes an element's instance apart. The clean-up method runs first, while the driven instances
// and sounds still exist, and the table slot is given up last.
void ReleaseHook(CLayerSequenceElement* e)
{
    CSequenceInstance* in = Sequence_ElementInstance(e);
    if (in == nullptr) return;
    const int32_t self = in->index;
    SequenceInstance_PerformEvent(in, EV_CLEANUP);
    // The clean-up script may itself have removed the element; the teardown must then not run a
    // second time.
    if (SequenceInstance_Get(self) != in) return;
    in->DestroyInstances();
    in->StopAudio();
    in->StopParticles();
    SequenceInstance_Free(in);
}

// Brings the element up to date before it is drawn, so a property changed after the step shows in
// the same frame. The head does not move.
void DrawHook(const CLayer* layer, CLayerSequenceElement* e)
{
    Sequence_UpdateElement(e, true, s_frameRate ? s_frameRate() : 60.0);
    Sequence_DrawElement(layer, e);
}

} // namespace

namespace {
// Points to a variable that belongs to the caller of Sequence_InstallLayerHooks, so that variable
// must outlive its use here. Null until the hooks are installed.
CInstance** s_instanceBeingDrawn = nullptr;
} // namespace

CInstance** Sequence_InstanceBeingDrawnSlot() { return s_instanceBeingDrawn; }

double Sequence_FrameRate() { return s_frameRate != nullptr ? s_frameRate() : 60.0; }

// Connects sequences to the layer system; until it has run, the layer hooks do not lead here.
// `frameRate` is kept and asked anew on each draw, so a changed rate takes effect at once.
void Sequence_InstallLayerHooks(double (*frameRate)(), CInstance** instanceBeingDrawn)
{
    s_frameRate = frameRate;
    s_instanceBeingDrawn = instanceBeingDrawn;
    g_SequenceElementHooks.build = BuildHook;
    g_SequenceElementHooks.release = ReleaseHook;
    g_SequenceElementHooks.draw = DrawHook;
}
