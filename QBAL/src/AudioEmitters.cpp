// Emitters, the listener, buses and effects through the library's API. Main
// thread; changes the mixing thread reads go through the mixer's lock.
#include "QBAL/src/AudioEmitters.h"

#include "QBAL/src/AudioInternal.h"
#include "QBAL/src/QBOpenAL/QBOpenAL.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

using namespace qbal_sounds;

// Both hooks start null. QBAL_EffectSetParameter and QBAL_EQSetBand test them before calling, so
// until they are installed those functions return an error instead of calling through null.
void (*QBAL_SetAudioEffectParameter)(AudioEffect&, int32_t, double) = nullptr;
bool (*QBAL_SetAudioEffectBand)(AudioEffect&, int32_t, const std::shared_ptr<AudioEffect>&) = nullptr;

// A macro rather than a function, so that __LINE__ expands at the place of use and the report
// carries the line of the device call that failed.
#define CHECK_AL(step, function) Audio_CheckALError((step), "Audio_Emitter", (function), __LINE__)

namespace {

// Copied into an emitter when it is created. Changing it later leaves existing emitters as they
// are.
uint32_t g_defaultMask = 1;

// These four record the message and hand back the code in one expression, so a caller can fail
// with a single return statement.
AudioResult NoEmitter() { return QBAL_SetLastError(AUDIO_NO_OBJECT, "Index did not map to an existing audio emitter\n"); }
AudioResult NoMixer() { return QBAL_SetLastError(AUDIO_NOT_INITIALISED, "Audio mixer has not been initialised\n"); }
AudioResult NoBus() { return QBAL_SetLastError(AUDIO_NO_OBJECT, "Handle did not map to an existing audio bus\n"); }
AudioResult NoEffect() { return QBAL_SetLastError(AUDIO_NO_OBJECT, "Handle did not map to an existing audio effect\n"); }

// A freed emitter keeps its record in g_emitters with active false, so finding a record is not
// enough. Callers get null for an unknown index and for a freed one alike.
EmitterRecord* LiveEmitter(int32_t index)
{
    EmitterRecord* e = FindEmitter(index);
    return e && e->active ? e : nullptr;
}

// Doubles from scripts become floats without leaving the float range (an
// out-of-range conversion is undefined); NaN stays NaN for the mixer's own
// guard.
float ToFloat(double v) { return v > FLT_MAX ? FLT_MAX : v < -FLT_MAX ? -FLT_MAX : float(v); }

// The attached instances that take changes at once.
template <typename F>
void ForAttached(EmitterRecord* e, F f)
{
    // The list can still hold an instance that has since moved to another emitter, hence the
    // comparison with e. The callback must not add to or remove from e->instances, because this
    // loop is walking it.
    for (AudioNoise* n : e->instances)
        if (n && n->emitter == e && NoiseUsable(n)) f(n);
}

// A missing listener is reported before a wrong index. With a wrong index *out is already set, so
// callers must go by the result and not by the pointer. They test the result directly as a
// condition, which relies on AUDIO_OK being zero.
AudioResult ListenerCheck(int32_t index, AudioListenerRecord** out)
{
    *out = QBAL_GetListenerRecord();
    if (!*out) return QBAL_SetLastError(AUDIO_NOT_INITIALISED, "Audio listener has not been initialised\n");
    if (index != 0) return QBAL_SetLastError(AUDIO_NO_OBJECT, "Index did not map to an existing audio listener\n");
    return AUDIO_OK;
}

// The emitters whose bus is `bus`, in emitter order.
template <typename F>
void ForBusEmitters(MixBus* bus, F f)
{
    // Walks the emitter table instead of the bus's own list because the callers need table
    // indices. The count and the listing both come through here, so they agree as long as no
    // emitter changes between the two calls.
    for (size_t i = 0; i < g_emitters.size(); ++i)
        if (g_emitters[i] && g_emitters[i]->active && g_emitters[i]->Bus() == bus) f(int32_t(i), g_emitters[i]);
}

// Fills both pointers or returns an error. Handle 0 finds the main bus, so callers that must not
// touch that one have to exclude it themselves.
AudioResult FindBus(int32_t handle, AudioMixer** mixer, MixBus** bus)
{
    *mixer = QBAL_GetMixer();
    if (!*mixer) return NoMixer();
    *bus = (*mixer)->FindBus(handle);
    return *bus ? AUDIO_OK : NoBus();
}

} // namespace

uint32_t QBAL_DefaultListenerMask() { return g_defaultMask; }

// ---- emitters --------------------------------------------------------------------------

AudioResult QBAL_EmitterCreate(int32_t* out)
{
    // Tested before the table is touched, so a failed call does not use up a slot.
    if (!out) return NullPointer();
    size_t slot = g_emitters.size();
    // The lowest inactive slot is taken first. With three records and slot 1 freed, the new
    // emitter gets index 1; with all three in use a fourth record is added and the index is 3.
    for (size_t i = 0; i < g_emitters.size(); ++i)
        if (!g_emitters[i]->active) {
            slot = i;
            break;
        }
    if (slot == g_emitters.size()) g_emitters.push_back(new EmitterRecord());
    EmitterRecord* e = g_emitters[slot];
    // A reused record still holds the values of its former owner, so every setting goes back to
    // its default here. A field added to the record needs a reset in this place too.
    e->gain.Set(1.0f, 0);
    std::fill(e->pos, e->pos + 3, 0.0f);
    std::fill(e->vel, e->vel + 3, 0.0f);
    e->falloffRef = 100.0f, e->falloffMax = 100000.0f, e->falloffFactor = 1.0f;
    e->pitch = 1.0f;
    e->listenerMask = g_defaultMask;
    e->instances.clear();
    // Without a mixer the emitter is created all the same, only without this attachment.
    if (AudioMixer* m = QBAL_GetMixer()) m->AttachEmitterToMain(e);
    e->active = true;
    *out = int32_t(slot);
    return AUDIO_OK;
}

AudioResult QBAL_EmitterFree(int32_t index)
{
    EmitterRecord* e = LiveEmitter(index);
    if (!e) return NoEmitter();
    // Fading sounds stay attached until they end; a reused slot starts with
    // an empty list and the fade detaches itself.
    std::vector<int32_t> ids;
    // The ids are gathered first and stopped afterwards, so the instance list is not being walked
    // while QBAL_AudioStop works on the instances.
    ForAttached(e, [&](AudioNoise* n) { ids.push_back(int32_t(n->id)); });
    for (int32_t id : ids) QBAL_AudioStop(id);
    // Takes the record off the bus it was on, so a freed emitter does not count as one of that
    // bus's emitters and keep its effect chain running.
    if (AudioMixer* m = QBAL_GetMixer()) m->AttachEmitterToMain(e);
    // The record is neither deleted nor removed from the table. The indices of the other emitters
    // therefore stay valid, and QBAL_EmitterCreate can hand this slot out again.
    e->active = false;
    return AUDIO_OK;
}

AudioResult QBAL_EmitterExists(int32_t index, uint8_t* out)
{
    if (!out) return NullPointer();
    *out = LiveEmitter(index) != nullptr;
    return AUDIO_OK;
}

AudioResult QBAL_EmitterSetPosition(int32_t index, double x, double y, double z)
{
    EmitterRecord* e = LiveEmitter(index);
    if (!e) return NoEmitter();
    // Only the record changes. Emitters_OnTick sends it to the sources, so of several moves
    // between two ticks just the last one is heard, while the getter shows each at once.
    e->pos[0] = ToFloat(x), e->pos[1] = ToFloat(y), e->pos[2] = ToFloat(z);
    return AUDIO_OK;
}

AudioResult QBAL_EmitterSetVelocity(int32_t index, double x, double y, double z)
{
    EmitterRecord* e = LiveEmitter(index);
    if (!e) return NoEmitter();
    e->vel[0] = ToFloat(x), e->vel[1] = ToFloat(y), e->vel[2] = ToFloat(z);
    return AUDIO_OK;
}

AudioResult QBAL_EmitterGetPosition(int32_t index, float* x, float* y, float* z)
{
    if (!x || !y || !z) return NullPointer();
    EmitterRecord* e = LiveEmitter(index);
    if (!e) return NoEmitter();
    *x = e->pos[0], *y = e->pos[1], *z = e->pos[2];
    return AUDIO_OK;
}

AudioResult QBAL_EmitterGetVelocity(int32_t index, float* x, float* y, float* z)
{
    if (!x || !y || !z) return NullPointer();
    EmitterRecord* e = LiveEmitter(index);
    if (!e) return NoEmitter();
    *x = e->vel[0], *y = e->vel[1], *z = e->vel[2];
    return AUDIO_OK;
}

AudioResult QBAL_EmitterSetFalloff(int32_t index, double ref, double max, double factor)
{
    EmitterRecord* e = LiveEmitter(index);
    if (!e) return NoEmitter();
    // Values beyond the float range are clamped: a maximum distance of 1e300 is stored as FLT_MAX.
    e->falloffRef = ToFloat(ref), e->falloffMax = ToFloat(max), e->falloffFactor = ToFloat(factor);
    ForAttached(e, [&](AudioNoise* n) {
        // Unlike the position, falloff is not sent by the tick, so sounds already attached must be
        // updated here. Each call has its own check so that the report names the setting that
        // failed.
        qbalSourcef(n->Source(), AL_REFERENCE_DISTANCE, e->falloffRef);
        CHECK_AL("Setting source reference distance", "QBAL_EmitterSetFalloff");
        qbalSourcef(n->Source(), AL_MAX_DISTANCE, e->falloffMax);
        CHECK_AL("Setting source max distance", "QBAL_EmitterSetFalloff");
        qbalSourcef(n->Source(), AL_ROLLOFF_FACTOR, e->falloffFactor);
        CHECK_AL("Setting source rolloff factor", "QBAL_EmitterSetFalloff");
    });
    return AUDIO_OK;
}

AudioResult QBAL_EmitterSetGain(int32_t index, double gain, int32_t ms)
{
    EmitterRecord* e = LiveEmitter(index);
    if (!e) return NoEmitter();
    const float g = gain > 0 ? ToFloat(gain) : 0.0f; // NaN too
    // A negative duration counts as 0. A gain of -0.5 over -20 ms is thus set as gain 0 with
    // duration 0.
    e->gain.Set(g, ms > 0 ? ms : 0);
    ForAttached(e, [&](AudioNoise* n) {
        // The source gets NoiseGain(n) and not g, because the instance has a gain of its own
        // beside the emitter's.
        qbalSourcef(n->Source(), AL_GAIN, NoiseGain(n));
        CHECK_AL("Setting source gain", "QBAL_EmitterSetGain");
    });
    return AUDIO_OK;
}

AudioResult QBAL_EmitterGetGain(int32_t index, float* out)
{
    if (!out) return NullPointer();
    EmitterRecord* e = LiveEmitter(index);
    if (!e) return NoEmitter();
    *out = e->gain.Get();
    return AUDIO_OK;
}

AudioResult QBAL_EmitterSetPitch(int32_t index, double pitch)
{
    EmitterRecord* e = LiveEmitter(index);
    if (!e) return NoEmitter();
    // The smallest normal double lies below the float range: it is stored
    // as 0, and the effective pitch's own floor applies.
    if (!(pitch >= DBL_MIN)) pitch = DBL_MIN;
    // The negated comparison above also catches NaN, since any ordered comparison with NaN is
    // false. NaN, 0 and -2 all arrive here as DBL_MIN.
    e->pitch = ToFloat(pitch);
    ForAttached(e, [&](AudioNoise* n) {
        // As with the gain, the instance has its own pitch, so the source gets the effective value
        // from NoisePitch and not the emitter's alone.
        qbalSourcef(n->Source(), AL_PITCH, NoisePitch(n));
        CHECK_AL("Setting source pitch", "QBAL_EmitterSetPitch");
    });
    return AUDIO_OK;
}

// Returns the stored pitch, not the effective one: after a pitch of 0 or below was set, this reads
// 0.
AudioResult QBAL_EmitterGetPitch(int32_t index, float* out)
{
    if (!out) return NullPointer();
    EmitterRecord* e = LiveEmitter(index);
    if (!e) return NoEmitter();
    *out = e->pitch;
    return AUDIO_OK;
}

AudioResult QBAL_EmitterSetListenerMask(int32_t index, uint32_t mask)
{
    EmitterRecord* e = LiveEmitter(index);
    if (!e) return NoEmitter();
    e->listenerMask = mask;
    ForAttached(e, [&](AudioNoise* n) {
        // The instance keeps its own copy of the mask, so the record, the instance and the source
        // are changed together. Leaving one out would make them disagree.
        n->listenerMask = mask;
        qbalSourceListenerMask(n->Source(), mask);
        CHECK_AL("Setting source listener mask", "QBAL_EmitterSetListenerMask");
    });
    return AUDIO_OK;
}

AudioResult QBAL_EmitterGetListenerMask(int32_t index, uint32_t* out)
{
    if (!out) return NullPointer();
    EmitterRecord* e = LiveEmitter(index);
    if (!e) return NoEmitter();
    *out = e->listenerMask;
    return AUDIO_OK;
}

AudioResult QBAL_EmitterSetBus(int32_t index, int32_t handle)
{
    AudioMixer* m = nullptr;
    MixBus* bus = nullptr;
    // The bus is looked up before the emitter, so when both are wrong the error is the one for the
    // mixer or the bus.
    if (AudioResult r = FindBus(handle, &m, &bus)) return r;
    EmitterRecord* e = LiveEmitter(index);
    if (!e) return NoEmitter();
    // Takes the mixer's lock itself and does nothing when the emitter is already on this bus.
    m->AttachEmitter(e, bus);
    return AUDIO_OK;
}

AudioResult QBAL_EmitterGetBus(int32_t index, int32_t* out)
{
    if (!out) return NullPointer();
    EmitterRecord* e = LiveEmitter(index);
    if (!e) return NoEmitter();
    // An emitter created while there was no mixer may have no bus yet; that is an error here, not
    // handle 0.
    if (!e->Bus()) return NoBus();
    *out = e->Bus()->handle;
    return AUDIO_OK;
}

// Freed slots count towards the size but not towards the live number. Three slots with the middle
// one freed give size 3, highest 2 and live 2; an empty table gives 0, -1 and 0.
AudioResult QBAL_EmitterGetCounts(int32_t* highest, int32_t* size, int32_t* live)
{
    if (!highest || !size || !live) return NullPointer();
    *size = int32_t(g_emitters.size());
    *highest = *size - 1;
    *live = int32_t(std::count_if(g_emitters.begin(), g_emitters.end(), [](EmitterRecord* e) { return e && e->active; }));
    return AUDIO_OK;
}

void Emitters_OnTick()
{
    // Positions and velocities reach the sources only here.
    for (EmitterRecord* e : g_emitters) {
        if (!e || !e->active) continue;
        for (AudioNoise* n : e->instances) {
            // An instance without a voice has no source to set, and one that now belongs to
            // another emitter gets its position from that one.
            if (!n || !n->active || n->emitter != e || n->voice < 0) continue;
            // Sent on every tick without testing for a change, so an instance attached since the
            // last tick also gets its place even when the emitter has not moved.
            qbalSource3f(n->Source(), AL_POSITION, e->pos[0], e->pos[1], e->pos[2]);
            CHECK_AL("Setting source position", "QBAL_Tick");
            qbalSource3f(n->Source(), AL_VELOCITY, e->vel[0], e->vel[1], e->vel[2]);
            CHECK_AL("Setting source velocity", "QBAL_Tick");
        }
    }
}

// The mask outlives the library's shutdown as a global, so it is put back for the next start.
void Emitters_OnQuit() { g_defaultMask = 1; }

// ---- the listener ---------------------------------------------------------------------

AudioResult QBAL_ListenerGetCount(int32_t* out)
{
    if (!out) return NullPointer();
    *out = 1;
    return AUDIO_OK;
}

AudioResult QBAL_ListenerGetInfo(int32_t index, AudioListenerInfo* out)
{
    if (!out) return NullPointer();
    AudioListenerRecord* l = nullptr;
    // The answer is fixed, but the check still makes the call fail while there is no listener. The
    // name handed out is a string literal, so the caller neither copies nor frees it.
    if (AudioResult r = ListenerCheck(index, &l)) return r;
    *out = {"default", 1u, 0};
    return AUDIO_OK;
}

AudioResult QBAL_ListenerGetData(int32_t index, AudioListenerData* out)
{
    if (!out) return NullPointer();
    AudioListenerRecord* l = nullptr;
    if (AudioResult r = ListenerCheck(index, &l)) return r;
    for (int i = 0; i < 3; ++i) {
        out->position[i] = l->position[i];
        out->velocity[i] = l->velocity[i];
        // The record keeps both vectors in one array of six: elements 0 to 2 are the forward
        // direction and 3 to 5 the up direction. QBAL_ListenerSetOrientation writes the same
        // layout.
        out->at[i] = l->orientation[i];
        out->up[i] = l->orientation[3 + i];
    }
    return AUDIO_OK;
}

AudioResult QBAL_ListenerSetPosition(int32_t index, double x, double y, double z)
{
    AudioListenerRecord* l = nullptr;
    if (AudioResult r = ListenerCheck(index, &l)) return r;
    l->position[0] = ToFloat(x), l->position[1] = ToFloat(y), l->position[2] = ToFloat(z);
    // Marks the record as changed. No device call is made here; the library tick does the pushing.
    l->dirty = 1;
    return AUDIO_OK;
}

AudioResult QBAL_ListenerSetVelocity(int32_t index, double x, double y, double z)
{
    AudioListenerRecord* l = nullptr;
    if (AudioResult r = ListenerCheck(index, &l)) return r;
    l->velocity[0] = ToFloat(x), l->velocity[1] = ToFloat(y), l->velocity[2] = ToFloat(z);
    l->dirty = 1;
    return AUDIO_OK;
}

AudioResult QBAL_ListenerSetOrientation(int32_t index, double atX, double atY, double atZ, double upX, double upY,
                                        double upZ)
{
    AudioListenerRecord* l = nullptr;
    if (AudioResult r = ListenerCheck(index, &l)) return r;
    // The order of this array fixes the layout in the record: forward first, then up. The vectors
    // are stored as given, neither normalised nor made perpendicular.
    const double v[6] = {atX, atY, atZ, upX, upY, upZ};
    for (int i = 0; i < 6; ++i) l->orientation[i] = ToFloat(v[i]);
    l->dirty = 1;
    return AUDIO_OK;
}

AudioResult QBAL_ListenerSetGain(int32_t index, float gain)
{
    AudioListenerRecord* l = nullptr;
    if (AudioResult r = ListenerCheck(index, &l)) return r;
    l->gain = gain > 0 ? gain : 0.0f; // NaN too: the device layer refuses it
    // The gain goes to the device at once, so the dirty flag is left alone.
    qbalListenerf(AL_GAIN, l->gain);
    Audio_CheckALError("Setting listener gain", "AudioListener", "SetGain", __LINE__);
    return AUDIO_OK;
}

AudioResult QBAL_ListenerGetGain(int32_t index, float* out)
{
    if (!out) return NullPointer();
    AudioListenerRecord* l = nullptr;
    if (AudioResult r = ListenerCheck(index, &l)) return r;
    *out = l->gain;
    return AUDIO_OK;
}

AudioResult QBAL_ListenerSetGlobalMask(uint32_t mask)
{
    // Needs neither a listener nor a mixer, so it can be set before the library is started.
    g_defaultMask = mask;
    return AUDIO_OK;
}

AudioResult QBAL_ListenerGetGlobalMask(uint32_t* out)
{
    if (!out) return NullPointer();
    *out = g_defaultMask;
    return AUDIO_OK;
}

// ---- buses -----------------------------------------------------------------------------

AudioResult QBAL_BusCreate(int32_t* out)
{
    // Tested before CreateBus runs; otherwise a bus would be made whose handle nobody receives.
    if (!out) return NullPointer();
    AudioMixer* m = QBAL_GetMixer();
    if (!m) return NoMixer();
    *out = m->CreateBus();
    return AUDIO_OK;
}

AudioResult QBAL_BusFree(int32_t handle)
{
    // The main bus is a member of the mixer and not a heap object, so it can never be deleted on
    // its own. The refusal holds even when there is no mixer.
    if (handle == 0) return QBAL_SetLastError(AUDIO_BAD_STATE, "Cannot free main audio bus\n");
    AudioMixer* m = QBAL_GetMixer();
    // The mixer's destructor deletes its buses, so without a mixer there is nothing left to free
    // and the call succeeds.
    if (!m) return AUDIO_OK;
    MixBus* bus = m->FindBus(handle);
    if (!bus) return NoBus();
    m->DestroyBus(bus);
    return AUDIO_OK;
}

AudioResult QBAL_BusClearEmitters(int32_t handle)
{
    AudioMixer* m = nullptr;
    MixBus* bus = nullptr;
    if (AudioResult r = FindBus(handle, &m, &bus)) return r;
    // Clearing a bus means moving its emitters to the main bus, which has no meaning for the main
    // bus itself.
    if (bus == m->GetMainBus())
        return QBAL_SetLastError(AUDIO_BAD_STATE, "Cannot clear emitters on the main audio bus\n");
    // Collected from the emitter table, because AttachEmitterToMain changes the emitter list of
    // the bus with each move. Inactive records are included, unlike in ForBusEmitters.
    std::vector<EmitterRecord*> moving;
    for (EmitterRecord* e : g_emitters)
        if (e && e->Bus() == bus) moving.push_back(e);
    for (EmitterRecord* e : moving) m->AttachEmitterToMain(e);
    return AUDIO_OK;
}

AudioResult QBAL_BusGetNumEmitters(int32_t handle, int32_t* out)
{
    if (!out) return NullPointer();
    AudioMixer* m = nullptr;
    MixBus* bus = nullptr;
    if (AudioResult r = FindBus(handle, &m, &bus)) return r;
    int32_t n = 0;
    ForBusEmitters(bus, [&](int32_t, EmitterRecord*) { ++n; });
    *out = n;
    return AUDIO_OK;
}

AudioResult QBAL_BusGetEmitters(int32_t handle, int32_t* out)
{
    if (!out) return NullPointer();
    AudioMixer* m = nullptr;
    MixBus* bus = nullptr;
    if (AudioResult r = FindBus(handle, &m, &bus)) return r;
    // Writes indices in ascending order, with no end mark and no count. With emitters 0, 2 and 5
    // on the bus, exactly three entries are written.
    ForBusEmitters(bus, [&](int32_t index, EmitterRecord*) { *out++ = index; });
    return AUDIO_OK;
}

AudioResult QBAL_BusGetParameter(int32_t handle, int32_t parameter, double* out)
{
    if (!out) return NullPointer();
    AudioMixer* m = nullptr;
    MixBus* bus = nullptr;
    if (AudioResult r = FindBus(handle, &m, &bus)) return r;
    QBALLock lock(m->Mutex());
    switch (parameter) {
    case 0: *out = bus->bypass ? 1.0 : 0.0; return AUDIO_OK;
    case 1: *out = bus->Gain(); return AUDIO_OK;
    // An unknown parameter leaves *out untouched.
    default: return QBAL_SetLastError(AUDIO_BAD_STATE, "Attempted to get unknown bus parameter\n");
    }
}

AudioResult QBAL_BusSetParameter(int32_t handle, int32_t parameter, double value)
{
    AudioMixer* m = nullptr;
    MixBus* bus = nullptr;
    if (AudioResult r = FindBus(handle, &m, &bus)) return r;
    // The mixing thread reads both while it runs the bus.
    QBALLock lock(m->Mutex());
    switch (parameter) {
    // Any value other than 0 switches bypass on, and so does NaN, which compares unequal to 0.
    case 0: bus->bypass = value != 0 ? 1 : 0; return AUDIO_OK;
    // Negative values and NaN become 0, and infinity becomes FLT_MAX.
    case 1: bus->SetGain(value > 0 ? ToFloat(value) : 0.0f); return AUDIO_OK;
    default: return QBAL_SetLastError(AUDIO_BAD_STATE, "Attempted to set unknown bus parameter\n");
    }
}

AudioResult QBAL_BusSetEffect(int32_t handle, int32_t slot, int32_t effect)
{
    AudioMixer* m = nullptr;
    MixBus* bus = nullptr;
    if (AudioResult r = FindBus(handle, &m, &bus)) return r;
    // MixBus::SetEffect silently ignores a slot outside 0 to 7, so the range is tested here to
    // give the caller an error.
    if (slot < 0 || slot > 7) return QBAL_SetLastError(AUDIO_OUT_OF_RANGE, "Attempted to set a non-existent effect slot\n");
    std::shared_ptr<AudioEffect> e = m->FindEffect(effect);
    if (!e) return NoEffect();
    // The slot becomes a co-owner of the effect. Freeing the effect id later does not silence it
    // on this bus; the slot has to be cleared or replaced for that. SetEffect takes the mixer's
    // lock itself.
    bus->SetEffect(slot, std::move(e));
    return AUDIO_OK;
}

AudioResult QBAL_BusGetEffect(int32_t handle, int32_t slot, int32_t* out)
{
    if (!out) return NullPointer();
    AudioMixer* m = nullptr;
    MixBus* bus = nullptr;
    if (AudioResult r = FindBus(handle, &m, &bus)) return r;
    if (slot < 0 || slot > 7) return QBAL_SetLastError(AUDIO_OUT_OF_RANGE, "Attempted to get a non-existent effect slot\n");
    // An empty slot gives -1, which no effect can have because ids count up from 0. An effect
    // freed while in the slot still shows its id here, though FindEffect no longer knows it.
    std::shared_ptr<AudioEffect> e = bus->GetEffect(slot);
    *out = e ? e->id : -1;
    return AUDIO_OK;
}

AudioResult QBAL_BusClearEffect(int32_t handle, int32_t slot)
{
    AudioMixer* m = nullptr;
    MixBus* bus = nullptr;
    if (AudioResult r = FindBus(handle, &m, &bus)) return r;
    if (slot < 0 || slot > 7)
        return QBAL_SetLastError(AUDIO_OUT_OF_RANGE, "Attempted to clear a non-existent effect slot\n");
    // Clearing the same slot twice therefore fails the second time.
    if (!bus->GetEffect(slot)) return QBAL_SetLastError(AUDIO_BAD_STATE, "Attempted to clear an empty bus slot\n");
    bus->SetEffect(slot, nullptr);
    return AUDIO_OK;
}

// ---- effects ---------------------------------------------------------------------------

AudioResult QBAL_EffectCreate(int32_t type, const double* params, int32_t count, int32_t* out)
{
    // A null params is accepted when count is 0 or negative, since nothing is read from it then.
    if (!out || (!params && count > 0)) return NullPointer();
    AudioMixer* m = QBAL_GetMixer();
    if (!m) return NoMixer();
    // The widest parameter table has seven entries.
    float values[16] = {};
    // Keeps the loop within the array and the later cast in range: a count of 20 becomes 16, and
    // -1 becomes 0 instead of a huge unsigned number.
    const int32_t n = std::clamp(count, 0, 16);
    for (int32_t i = 0; i < n; ++i) values[i] = std::isnan(params[i]) ? params[i] : ToFloat(params[i]);
    const int32_t id = m->CreateEffect(type, values, uint32_t(n));
    // CreateEffect returns -1 when no factory is installed or when the factory yields no effect.
    if (id < 0) return QBAL_SetLastError(AUDIO_FAILED, "Failed to create audio effect\n");
    *out = id;
    return AUDIO_OK;
}

AudioResult QBAL_EffectFree(int32_t effect)
{
    // An unknown id and a missing mixer both count as success. Only the registry's reference goes;
    // bus slots that hold the effect keep it alive.
    if (AudioMixer* m = QBAL_GetMixer()) m->DestroyEffect(effect);
    return AUDIO_OK;
}

AudioResult QBAL_EffectSetParameter(int32_t effect, int32_t parameter, double value)
{
    AudioMixer* m = QBAL_GetMixer();
    if (!m) return NoMixer();
    std::shared_ptr<AudioEffect> e = m->FindEffect(effect);
    if (!e) return NoEffect();
    if (!QBAL_SetAudioEffectParameter) return QBAL_SetLastError(AUDIO_FAILED, "Audio effect parameters cannot be set\n");
    // The value goes on as a double without clamping, so limits are up to the hook. The local
    // reference keeps the effect alive during the call.
    QBAL_SetAudioEffectParameter(*e, parameter, value);
    return AUDIO_OK;
}

AudioResult QBAL_EQSetBand(int32_t eq, int32_t band, int32_t effect)
{
    AudioMixer* m = QBAL_GetMixer();
    if (!m) return NoMixer();
    std::shared_ptr<AudioEffect> container = m->FindEffect(eq);
    std::shared_ptr<AudioEffect> member = m->FindEffect(effect);
    // The member must be a registered effect as well: an unknown id is an error and does not empty
    // the band.
    if (!container || !member) return NoEffect();
    if (band < 0 || band > 7) return QBAL_SetLastError(AUDIO_OUT_OF_RANGE, "Attempted to set a non-existent EQ band\n");
    // The band setter takes the mixer lock itself.
    if (!QBAL_SetAudioEffectBand || !QBAL_SetAudioEffectBand(*container, band, member))
        return QBAL_SetLastError(AUDIO_BAD_STATE, "Audio effect is not an EQ effect\n");
    return AUDIO_OK;
}

AudioResult QBAL_EngineGetSampleRate(int32_t* out)
{
    if (!out) return NullPointer();
    // The rate comes from the device of the current context and not from the mixer, so this works
    // without one.
    ALCcontext_struct* c = qbalcGetCurrentContext();
    if (!c || !c->device)
        return QBAL_SetLastError(AUDIO_NOT_INITIALISED, "Audio output device has not been initialised\n");
    *out = int32_t(c->device->frequency);
    return AUDIO_OK;
}
