#include "animation/SequencePlayback.h"

#include <cmath>
#include <cstring>
#include <string>

#include "animation/ScriptProps.h"
#include "animation/Sequence.h"
#include "data/ds/DsCore.h"
#include "data/ds/DsMap.h"
#include "game/Event.h"
#include "game/Instance.h"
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

std::vector<CSequenceInstance*> g_SequenceInstances;

namespace {

// ---------------------------------------------------------------------------
// "SequenceInstance"

const char kNotArray[] = "trying to index a property which is not an array";

CSequenceInstance* Self(CScriptObject* o) { return SequenceInstance_FromObject(o); }

bool Scalar(int32_t argc, RValue** args, int32_t at)
{
    int64_t i;
    if (Prop_Index(argc, args, at, &i)) {
        VM_Error(kNotArray);
        return false;
    }
    return true;
}

void Number(RValue* r, double d)
{
    RValue_Free(r);
    RValue_SetReal(r, d);
}

void GetSequence(CScriptObject* self, CScriptObject*, RValue* result, int32_t argc, RValue** args)
{
    CSequenceInstance* in = Self(self);
    if (in == nullptr || !Scalar(argc, args, 0)) return;
    if (CSequence* s = Sequence_Get(in->sequence)) return Prop_SetStruct(result, s);
    Number(result, in->sequence);
}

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
    const int32_t i = Double_SaturateToInt32(RValue_ToReal(v));
    if (Sequence_Get(i) == nullptr) return Debug_Printf("sequence property - specified sequence does not exist\n");
    in->sequence = i;
}

void GetHead(CScriptObject* self, CScriptObject*, RValue* result, int32_t argc, RValue** args)
{
    CSequenceInstance* in = Self(self);
    if (in != nullptr && Scalar(argc, args, 0)) Number(result, in->headPosition);
}

void SetHead(CScriptObject* self, CScriptObject*, RValue*, int32_t argc, RValue** args)
{
    CSequenceInstance* in = Self(self);
    const RValue* v = Prop_Value(argc, args);
    if (in == nullptr || v == nullptr || !Scalar(argc, args, 1)) return;
    float h = float(RValue_ToReal(v));
    if (!(h > 0)) h = 0;
    if (const CSequence* s = Sequence_Get(in->sequence); s != nullptr && h >= s->length) h = s->length;
    in->headPosition = in->previousHeadPosition = h;
}

void GetDirection(CScriptObject* self, CScriptObject*, RValue* result, int32_t argc, RValue** args)
{
    CSequenceInstance* in = Self(self);
    if (in != nullptr && Scalar(argc, args, 0)) Number(result, in->headDirection);
}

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
    if (in != nullptr && Scalar(argc, args, 0)) Number(result, in->*Field);
}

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
    if (in != nullptr && Scalar(argc, args, 0)) Number(result, in->*Field ? 1 : 0);
}

void GetElementId(CScriptObject* self, CScriptObject*, RValue* result, int32_t argc, RValue** args)
{
    CSequenceInstance* in = Self(self);
    if (in != nullptr && Scalar(argc, args, 0)) Number(result, in->elementID);
}

const NativePropertyRow kInstanceRows[] = {
    {"sequence", GetSequence, SetSequence},
    {"headPosition", GetHead, SetHead},
    {"headDirection", GetDirection, SetDirection},
    {"speedScale", GetFloat<&CSequenceInstance::speedScale, false>, SetFloat<&CSequenceInstance::speedScale, false>},
    {"volume", GetFloat<&CSequenceInstance::volume, true>, SetFloat<&CSequenceInstance::volume, true>},
    {"paused", GetFlag<&CSequenceInstance::paused>, nullptr},
    {"finished", GetFlag<&CSequenceInstance::finished>, nullptr},
    {"elementID", GetElementId, nullptr},
};
CScriptObject* s_instanceProto = nullptr;

double (*s_frameRate)() = nullptr;

} // namespace

CSequenceInstance::CSequenceInstance()
{
    objectKind = OBJECT_KIND_SEQUENCE_INSTANCE;
    InitNativeClass(&s_instanceProto, "SequenceInstance", "SequenceInstancePrototype", kInstanceRows,
                    int32_t(sizeof kInstanceRows / sizeof kInstanceRows[0]));
}

bool CSequenceInstance::Mark(uint32_t* liveBits, int32_t bitCount)
{
    if (!CScriptObject::Mark(liveBits, bitCount)) return false;
    if (CSequence* s = Sequence_Get(sequence)) GC_Remember(s, false);
    return true;
}

CSequenceInstance* SequenceInstance_Get(int64_t index)
{
    return index >= 0 && index < int64_t(g_SequenceInstances.size()) ? g_SequenceInstances[size_t(index)] : nullptr;
}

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

void SequenceInstance_Free(CSequenceInstance* in)
{
    if (in == nullptr || SequenceInstance_Get(in->index) != in) return;
    g_SequenceInstances[size_t(in->index)] = nullptr;
    GCRoots_Remove(in);
}

void SequenceInstance_FreeAll()
{
    for (CSequenceInstance* in : g_SequenceInstances)
        if (in != nullptr) GCRoots_Remove(in);
    g_SequenceInstances.clear();
}

void Sequence_WrapHeadPosition(const CSequence* s, float* head, float* direction, bool* endReached, bool* wrapped)
{
    *endReached = *wrapped = false;
    if (s == nullptr) return;
    const float L = s->length;
    float h = *head;
    switch (s->loopmode) {
    case 0:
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
        if (!(h >= 0 && h < L)) {
            *wrapped = true;
            // No length to wrap into: the head rests at 0 (no division by 0).
            if (!(L > 0) || !std::isfinite(h)) {
                h = 0;
                break;
            }
            if (s->loopmode == 1) {
                h = std::fmod(h, L);
                if (h < 0) h += L;
                if (h >= L) h = 0;
            } else {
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
    int32_t elementId;
    std::vector<std::string> texts;
};
struct QueuedMoment {
    int32_t sequence;
    int32_t keyframe;
    const CSequenceKeyframe* expected;
    int32_t instance;
};
std::vector<QueuedMessage> s_messages;
std::vector<QueuedMoment> s_moments;

// The keyframes of `store` the head passed in the last update, in the order
// of travel (both runs of a wrapped or bounced step).
template <typename F>
void Passed(const CSequenceKeyframeStore* store, const CSequence* s, const CSequenceInstance* in, double frameRate,
            F take)
{
    if (store == nullptr || store->keyframes.empty()) return;
    float rate = s->playbackSpeed;
    if (s->playbackSpeedType == 0) rate = frameRate > 0 ? float(double(rate) / frameRate) : 0.0f;
    if (in->speedScale != 0 || std::isnan(in->speedScale)) rate *= in->speedScale;
    float d = in->headDirection;
    if (rate < 0) {
        rate = -rate;
        d = -d;
    }
    int32_t first[2], last[2];
    if (!store->FindKeyframeRangeLooped(s->loopmode, rate > 0 ? 1.0f / rate : 0.0f, s->length,
                                        in->previousHeadPosition, in->headPosition, d, first, last, true, in->wrapped))
        return;
    for (int r = 0; r < 2; ++r) {
        if (first[r] == -1) continue;
        const int32_t step = first[r] <= last[r] ? 1 : -1;
        for (int32_t i = first[r];; i += step) {
            take(i);
            if (i == last[r]) break;
        }
    }
}

void CollectEvents(const CLayerSequenceElement* e, const CSequence* s, const CSequenceInstance* in, double frameRate)
{
    Passed(s->messageEventKeyframes, s, in, frameRate, [&](int32_t i) {
        const CSequenceKeyframeData* d = s->messageEventKeyframes->keyframes[size_t(i)]->FirstData();
        if (d == nullptr) return;
        QueuedMessage m{e->id, {}};
        for (const char* t : d->events) m.texts.emplace_back(t != nullptr ? t : "");
        s_messages.push_back(std::move(m));
    });
    Passed(s->momentKeyframes, s, in, frameRate, [&](int32_t i) {
        s_moments.push_back({s->index, i, s->momentKeyframes->keyframes[size_t(i)], in->index});
    });
}

// Other event 76 for every instance that has it, as the asynchronous events
// are dispatched: instances are found again by id before each runs.
void BroadcastOther76()
{
    const int64_t pass = g_EventPassCounter++;
    const ObjectEventList* list = ObjectLists_Get(EV_OTHER, 76);
    if (list == nullptr || list->count <= 0) return;
    const std::vector<int32_t> objects(list->objects, list->objects + list->count);
    std::vector<std::pair<CInstance*, int32_t>> targets;
    for (const int32_t objectIndex : objects) {
        targets.clear();
        CObject* object = Object_Find(objectIndex);
        if (object == nullptr) continue;
        for (ObjectInstanceNode* node = object->ownInstances.first; node != nullptr; node = node->next)
            if (node->instance != nullptr) targets.emplace_back(node->instance, node->instance->id);
        for (const auto& [instance, id] : targets) {
            CInstance* inst = CInstance::Find(id);
            if (inst != instance || (inst->instanceFlags & IF_GONE_MASK) || inst->eventPassStamp > pass) continue;
            try {
                PerformEvent(inst, inst, inst->objectIndex, EV_OTHER, 76);
            } catch (const QBQVLException& exception) {
                VM_HandleUnhandledException(exception);
            }
        }
    }
}

void FireMessages()
{
    const std::vector<QueuedMessage> queue = std::move(s_messages);
    s_messages.clear();
    for (const QueuedMessage& m : queue) {
        for (const std::string& text : m.texts) {
            const int32_t map = CreateDsMap(3, "event_type", 0.0, "sequence event", "element_id", double(m.elementId),
                                            nullptr, "message", 0.0, text.c_str());
            DS_Lock();
            const CDS_Map* made = DsMap_Get(map);
            const uint64_t serial = made != nullptr ? made->serial : 0;
            DS_Unlock();
            const int32_t before = g_AsyncLoadMap;
            g_AsyncLoadMap = map;
            BroadcastOther76();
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

void FireMoments()
{
    const std::vector<QueuedMoment> queue = std::move(s_moments);
    s_moments.clear();
    for (const QueuedMoment& m : queue) {
        CSequence* s = Sequence_Get(m.sequence);
        CSequenceInstance* in = SequenceInstance_Get(m.instance);
        if (s == nullptr || in == nullptr || m.keyframe >= s->momentKeyframes->GetCount() ||
            s->momentKeyframes->keyframes[size_t(m.keyframe)] != m.expected)
            continue;
        CSequenceKeyframeData* d = m.expected->FirstData();
        RValue* slot = d != nullptr ? d->FindVariable("event") : nullptr;
        CScriptMethod* method = slot != nullptr ? Method_FromValue(slot) : nullptr;
        if (method == nullptr) continue;
        Method_Bind(method, nullptr);
        RValue result;
        RValue_SetUndefined(&result);
        try {
            Method_CallWithArgs(in, in, &result, method, 0, nullptr);
        } catch (const QBQVLException& exception) {
            VM_HandleUnhandledException(exception);
        }
        RValue_Free(&result);
    }
}

} // namespace

CSequenceInstance* Sequence_ElementInstance(const CLayerSequenceElement* e)
{
    return e != nullptr ? SequenceInstance_Get(e->instance_index) : nullptr;
}

void Sequence_UpdateElement(CLayerSequenceElement* e, bool drawOnly, double frameRate)
{
    CSequenceInstance* in = Sequence_ElementInstance(e);
    if (in == nullptr) return;
    if (e->change_mask == 0 && (drawOnly || in->finished || (in->paused && in->started))) return;
    in->wrapped = false;
    in->started = true;
    CSequence* s = Sequence_Get(in->sequence);
    if (s == nullptr) return;
    in->previousHeadPosition = in->headPosition;
    const bool playing = !drawOnly && !in->paused && !in->finished;
    if (playing) {
        float speed = s->playbackSpeed;
        if (s->playbackSpeedType == 0) speed = frameRate > 0 ? float(double(speed) / frameRate) : 0.0f;
        in->headPosition += in->speedScale * in->headDirection * speed;
    }
    bool end = false, wrapped = false;
    Sequence_WrapHeadPosition(s, &in->headPosition, &in->headDirection, &end, &wrapped);
    in->wrapped = wrapped;
    if (playing) CollectEvents(e, s, in, frameRate);
    in->finished = end;
    e->change_mask = 0;
}

void Sequence_StepRoom(CRoom* room, double frameRate)
{
    if (room == nullptr) return;
    s_messages.clear();
    s_moments.clear();
    // A copy: the messages and moments run scripts after the updates.
    const std::vector<int32_t> ids = room->layerState.sequence_element_ids;
    for (int32_t id : ids) {
        CLayerElementBase* el = CLayerManager::GetElementFromID(room, id);
        if (el == nullptr || el->type != eLayerElement_Sequence) continue;
        Sequence_UpdateElement(static_cast<CLayerSequenceElement*>(el), false, frameRate);
    }
    FireMessages();
    FireMoments();
}

// ---------------------------------------------------------------------------
// Drawing

namespace {

// The value of channel `channel` of a real track at `head`: the keyframe
// that covers the head (or the last one before it), interpolated linearly
// to the next keyframe when the track interpolates.
bool RealValue(const CSequenceTrack* t, int32_t channel, float head, float length, float* out)
{
    const CSequenceKeyframeStore* store = t->KeyframeStoreInUse();
    if (store == nullptr || store->keyframes.empty()) return false;
    int32_t i = store->FindKeyframeIndex(head, length);
    if (i < 0) {
        i = 0;
        while (size_t(i) + 1 < store->keyframes.size() && store->keyframes[size_t(i) + 1]->frame <= head) ++i;
    }
    auto valueOf = [&](const CSequenceKeyframe* k, float* v) {
        for (const auto& [ch, d] : k->channels)
            if (ch == channel && d != nullptr) {
                *v = d->value;
                return true;
            }
        return false;
    };
    const CSequenceKeyframe* k = store->keyframes[size_t(i)];
    if (!valueOf(k, out)) return false;
    if (t->interpolation != 0 && size_t(i) + 1 < store->keyframes.size()) {
        const CSequenceKeyframe* n = store->keyframes[size_t(i) + 1];
        float next;
        const float span = n->frame - k->frame;
        if (valueOf(n, &next) && span > 0) {
            float f = (head - k->frame) / span;
            f = f < 0 ? 0 : f > 1 ? 1 : f;
            *out += (next - *out) * f;
        }
    }
    return true;
}

struct Params {
    float posx = 0, posy = 0, scalex = 1, scaley = 1, rotation = 0, xorigin = 0, yorigin = 0;
    float imageIndex = 0;
    bool originSet = false, imageIndexSet = false;
};

void EvaluateParams(const CSequenceTrack* track, float head, float length, Params* p)
{
    for (const CSequenceTrack* t = track->subTracks; t != nullptr; t = t->next) {
        if (t->type != SEQTRACK_REAL || t->name == nullptr || t->HasAttribute(2)) continue;
        const char* n = t->name;
        if (strcmp(n, "position") == 0) {
            RealValue(t, 0, head, length, &p->posx);
            RealValue(t, 1, head, length, &p->posy);
        } else if (strcmp(n, "scale") == 0) {
            RealValue(t, 0, head, length, &p->scalex);
            RealValue(t, 1, head, length, &p->scaley);
        } else if (strcmp(n, "rotation") == 0 || strcmp(n, "image_angle") == 0) {
            RealValue(t, 0, head, length, &p->rotation);
        } else if (strcmp(n, "origin") == 0) {
            p->originSet = RealValue(t, 0, head, length, &p->xorigin) | RealValue(t, 1, head, length, &p->yorigin);
        } else if (strcmp(n, "image_index") == 0) {
            p->imageIndexSet = RealValue(t, 0, head, length, &p->imageIndex);
        }
    }
}

// 2-D affine map as row vectors: p' = (x * a + y * c + tx, x * b + y * d + ty).
struct Affine {
    float a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
    // this, then m.
    Affine Then(const Affine& m) const
    {
        Affine r;
        r.a = a * m.a + b * m.c;
        r.b = a * m.b + b * m.d;
        r.c = c * m.a + d * m.c;
        r.d = c * m.b + d * m.d;
        r.tx = tx * m.a + ty * m.c + m.tx;
        r.ty = tx * m.b + ty * m.d + m.ty;
        return r;
    }
    void Apply(float x, float y, float* ox, float* oy) const
    {
        *ox = x * a + y * c + tx;
        *oy = x * b + y * d + ty;
    }
};
Affine Translate(float x, float y) { return {1, 0, 0, 1, x, y}; }
Affine Scale(float x, float y) { return {x, 0, 0, y, 0, 0}; }
Affine Rotate(float degrees)
{
    const float r = degrees * 0.017453292f, cs = std::cos(r), sn = std::sin(r);
    return {cs, -sn, sn, cs, 0, 0};
}

void DrawTracks(const CSequenceTrack* tracks, const Affine& world, float head, float length, const CLayerSequenceElement* e,
                int32_t depth, int64_t& budget)
{
    if (depth > 64) return;
    for (const CSequenceTrack* t = tracks; t != nullptr && budget > 0; t = t->next) {
        --budget;
        if (t->HasAttribute(2) || t->HasAttribute(1)) continue;
        if (t->type != SEQTRACK_GRAPHIC && t->type != SEQTRACK_GROUP) continue;
        Params p;
        EvaluateParams(t, head, length, &p);
        const Affine local = Translate(-p.xorigin, -p.yorigin)
                                 .Then(Scale(p.scalex, p.scaley))
                                 .Then(Rotate(p.rotation))
                                 .Then(Translate(p.posx, p.posy));
        const Affine here = local.Then(world);
        if (t->type == SEQTRACK_GRAPHIC) {
            const CSequenceKeyframeStore* store = t->KeyframeStoreInUse();
            const CSequenceKeyframe* k = store != nullptr ? store->FindKeyframeAt(head, length) : nullptr;
            const CSequenceKeyframeData* d = k != nullptr ? k->FirstData() : nullptr;
            CSprite* sprite = d != nullptr ? Sprite_Get(d->ints[0]) : nullptr;
            if (sprite != nullptr) {
                // The sprite's own origin sits at the node's origin point.
                float x, y;
                here.Apply(0, 0, &x, &y);
                const float sx = std::sqrt(here.a * here.a + here.b * here.b);
                const float sy = std::sqrt(here.c * here.c + here.d * here.d);
                const float det = here.a * here.d - here.b * here.c;
                const float angle = std::atan2(-here.b, here.a) / 0.017453292f;
                const float frame = p.imageIndexSet ? p.imageIndex : head - k->frame;
                sprite->Draw(frame, x, y, sx, det < 0 ? -sy : sy, angle, e->image_blend, e->image_alpha);
            }
        }
        DrawTracks(t->subTracks, here, head, length, e, depth + 1, budget);
    }
}

bool BuildHook(CRoom*, CLayer*, CLayerSequenceElement* e)
{
    if (Sequence_Get(e->seq_id) == nullptr) return false;
    CSequenceInstance* in = SequenceInstance_Create();
    in->sequence = e->seq_id;
    in->headPosition = in->previousHeadPosition = e->head_position;
    in->speedScale = e->image_speed;
    in->elementID = e->id;
    e->instance_index = in->index;
    return true;
}

void ReleaseHook(CLayerSequenceElement* e) { SequenceInstance_Free(Sequence_ElementInstance(e)); }

void DrawHook(const CLayer* layer, CLayerSequenceElement* e)
{
    Sequence_UpdateElement(e, true, s_frameRate ? s_frameRate() : 60.0);
    const CSequenceInstance* in = Sequence_ElementInstance(e);
    const CSequence* s = in != nullptr ? Sequence_Get(in->sequence) : nullptr;
    if (s == nullptr) return;
    const Affine root = Translate(-s->xorigin, -s->yorigin)
                            .Then(Scale(e->image_xscale, e->image_yscale))
                            .Then(Rotate(e->image_angle))
                            .Then(Translate(e->x + layer->xoffset, e->y + layer->yoffset));
    int64_t budget = kSequenceMaxTrackVisits;
    DrawTracks(s->tracks, root, in->headPosition, s->length, e, 0, budget);
}

} // namespace

void Sequence_InstallLayerHooks(double (*frameRate)())
{
    s_frameRate = frameRate;
    g_SequenceElementHooks.build = BuildHook;
    g_SequenceElementHooks.release = ReleaseHook;
    g_SequenceElementHooks.draw = DrawHook;
}
