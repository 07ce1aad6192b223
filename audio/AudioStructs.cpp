/*
 * Gives scripts effect and bus structs whose properties drive objects in the audio library. An
 * effect struct keeps its own limited parameter values plus the ids of the library copies made
 * from it, one for each time it is put into a bus slot, and a parameter write reaches all of them.
 * An EQ also holds eight band structs, and remembers which band copies belong to which EQ copy.
 * Values are stored even while the library is not running and are handed over when a copy is
 * created. The collector learns of bands and slots through Mark, and PreFree gives library objects
 * back before a struct is deleted.
 */
#include "vm/RValueStruct.h"
#include "audio/AudioStructs.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <climits>
#include <mutex>
#include <unordered_map>

#include "QBAL/src/AudioEmitters.h"
#include "audio/AudioBridge.h"
#include "audio/AudioValues.h"
#include "vm/Error.h"
#include "vm/GCHooks.h"
#include "vm/RValueConvert.h"
#include "vm/RefArray.h"

namespace {

// Stands for "no upper limit" but is finite, so an infinity coming out of Single is clamped down
// to it.
constexpr double kLargest = DBL_MAX;

// Fields are name, minimum, maximum, default and whether the value is whole. The bypass row has to
// come first in every table, because the bypass accessors use index 0 directly.
#define BYPASS {"bypass", 0, 1, 0, true}
const AudioEffectParam kBitcrusher[] = {BYPASS, {"gain", 0, kLargest, 1, false}, {"factor", 1, 100, 20, true},
                                        {"resolution", 2, 16, 8, true}, {"mix", 0, 1, 0.8, false}};
const AudioEffectParam kDelay[] = {BYPASS, {"time", 0, 5, 0.2, false}, {"feedback", 0, 1, 0.5, false},
                                   {"mix", 0, 1, 0.35, false}};
const AudioEffectParam kGain[] = {BYPASS, {"gain", 0, kLargest, 0.5, false}};
const AudioEffectParam kHPF2[] = {BYPASS, {"cutoff", 10, 21600, 1500, false}, {"q", 1, 100, 1.5, false}};
const AudioEffectParam kLPF2[] = {BYPASS, {"cutoff", 10, 21600, 500, false}, {"q", 1, 100, 1.5, false}};
const AudioEffectParam kReverb[] = {BYPASS, {"size", 0, 1, 0.7, false}, {"damp", 0, 1, 0.1, false},
                                    {"mix", 0, 1, 0.35, false}};
const AudioEffectParam kTremolo[] = {BYPASS, {"rate", 0, 20, 5, false}, {"intensity", 0, 1, 1, false},
                                     {"offset", 0, 1, 0, false}, {"shape", 0, 4, 0, true}};
const AudioEffectParam kPeakEQ[] = {BYPASS, {"freq", 10, 21600, 1500, false}, {"q", 1, 100, 1, false},
                                    {"gain", 0.000001, kLargest, 0.01, false}};
const AudioEffectParam kHiShelf[] = {BYPASS, {"freq", 10, 21600, 5000, false}, {"q", 1, 100, 1, false},
                                     {"gain", 0.000001, kLargest, 0.01, false}};
const AudioEffectParam kLoShelf[] = {BYPASS, {"freq", 10, 21600, 500, false}, {"q", 1, 100, 1, false},
                                     {"gain", 0.000001, kLargest, 0.01, false}};
const AudioEffectParam kEQ[] = {BYPASS};
const AudioEffectParam kCompressor[] = {BYPASS,
                                        {"ingain", 0, kLargest, 1, false},
                                        {"threshold", 0.001, 1, 0.125, false},
                                        {"ratio", 1, kLargest, 4, false},
                                        {"attack", 0.001, 0.1, 0.05, false},
                                        {"release", 0.01, 1, 0.25, false},
                                        {"outgain", 0, kLargest, 1, false}};
// The bus accessors use the fixed indexes 0 for bypass and 1 for gain, so the order of these rows
// must not change.
const AudioEffectParam kBusParams[] = {BYPASS, {"gain", 0, kLargest, 1, false}};
#undef BYPASS

struct TypeInfo {
    const char* className;
    const char* prototypeName;
    const AudioEffectParam* params;
    int32_t count;
};
// Adjacent literals are joined, so "GainEffect" also yields "GainEffectPrototype". The row count
// comes from sizeof, which needs the table to be a real array, not a pointer.
#define TYPE(name, table) {name, name "Prototype", table, int32_t(sizeof(table) / sizeof(table[0]))}
// The position in this array is the type number passed to the library and tested elsewhere, such
// as 10 for the EQ. Rows must not be moved.
const TypeInfo kTypes[12] = {TYPE("BitcrusherEffect", kBitcrusher), TYPE("DelayEffect", kDelay),
                             TYPE("GainEffect", kGain),             TYPE("HPF2Effect", kHPF2),
                             TYPE("LPF2Effect", kLPF2),             TYPE("Reverb1Effect", kReverb),
                             TYPE("TremoloEffect", kTremolo),       TYPE("PeakEQEffect", kPeakEQ),
                             TYPE("HiShelfEffect", kHiShelf),       TYPE("LoShelfEffect", kLoShelf),
                             TYPE("EQEffect", kEQ),                 TYPE("CompressorEffect", kCompressor)};
#undef TYPE

const char* const kBandNames[8] = {"locut", "loshelf", "eq1", "eq2", "eq3", "eq4", "hishelf", "hicut"};
// Type numbers that index kTypes, in step with the names above: band 0, "locut", is type 3, the
// HPF2Effect, and band 7, "hicut", is type 4, the LPF2Effect.
const int32_t kBandTypes[8] = {3, 9, 7, 7, 7, 7, 8, 4};

// These are the types whose parameter 1 is a frequency, which SetParam limits by the output rate.
bool IsFilter(int32_t type) { return type == 3 || type == 4 || type == 7 || type == 8 || type == 9; }

// Tells whether library calls make sense now. Code that has to keep a struct's own data up to date
// asks this and goes on without the library when the answer is no.
bool Running() { return !g_AudioOff && Audio_BridgeState() == 1; }

// Rounded to single precision; beyond the float range the rounding gives
// an infinity (a plain conversion would be undefined).
double Single(double v)
{
    // NaN is returned as it is; Clamp later turns it into the lower limit.
    if (v != v) return v;
    if (v > FLT_MAX) return HUGE_VAL;
    if (v < -FLT_MAX) return -HUGE_VAL;
    return double(float(v));
}

// The negated comparison is deliberate: NaN fails every comparison, so it lands on the lower
// limit, and Clamp(NaN, 0, 1) gives 0.
double Clamp(double v, double lo, double hi) { return !(v >= lo) ? lo : v > hi ? hi : v; }

// ---- bridge-wide state -------------------------------------------------------------

CScriptObject* s_mainBus = nullptr;
// Finds the struct for a library bus handle. It holds plain pointers that keep nothing alive, so
// an entry has to go when its struct is released. The main bus is kept outside it.
std::unordered_map<int32_t, AudioBusStruct*> s_busRegistry;
// Holds the effects made through Audio_EffectStructCreate. The bands an EQ makes for itself are
// not entered, so they do not add to Audio_EffectStructCount.
std::vector<AudioEffectStruct*> s_effectStructs;
// One prototype for each class, shared by its structs: places 0 to 11 go by effect type and 12 is
// the bus.
CScriptObject* s_prototypes[13] = {};

// ---- property accessors --------------------------------------------------------------

// The getter receives [index], the setter [value, index]; the index
// INT32_MIN stands for the whole property.
bool IndexOf(int32_t argc, RValue** args, int32_t at, int64_t* index)
{
    if (argc <= at || args == nullptr || args[at] == nullptr) return false;
    const RValue* v = args[at];
    // An index of another kind than a 64-bit integer is treated as no index at all.
    if (RValue_GetKind(v) != VALUE_INT64 || v->v64 == INT32_MIN) return false;
    *index = v->v64;
    return true;
}

const RValue* SetterValue(int32_t argc, RValue** args) { return argc >= 1 && args != nullptr ? args[0] : nullptr; }

// Guards properties that hold a single value: true means go on, false means an index was given and
// the error has already been raised.
bool NotIndexed(int32_t argc, RValue** args, int32_t at)
{
    int64_t index;
    if (!IndexOf(argc, args, at, &index)) return true;
    VM_Error("trying to index a property which is not an array");
    return false;
}

void GetType(CScriptObject* self, CScriptObject*, RValue* result, int32_t argc, RValue** args)
{
    AudioEffectStruct* e = AudioEffect_FromObject(self);
    if (e == nullptr || !NotIndexed(argc, args, 0)) return;
    RValue_Free(result);
    RValue_SetInt32(result, e->type);
}

void GetBypass(CScriptObject* self, CScriptObject*, RValue* result, int32_t argc, RValue** args)
{
    AudioEffectStruct* e = AudioEffect_FromObject(self);
    if (e == nullptr || !NotIndexed(argc, args, 0)) return;
    RValue_Free(result);
    RValue_SetBool(result, e->params[0] != 0);
}

void SetBypass(CScriptObject* self, CScriptObject*, RValue*, int32_t argc, RValue** args)
{
    AudioEffectStruct* e = AudioEffect_FromObject(self);
    const RValue* v = SetterValue(argc, args);
    if (e == nullptr || v == nullptr || !NotIndexed(2, args, 1)) return;
    e->SetParam(0, RValue_ToBool(v) ? 1 : 0);
}

template <int32_t I>
void GetParam(CScriptObject* self, CScriptObject*, RValue* result, int32_t argc, RValue** args)
{
    AudioEffectStruct* e = AudioEffect_FromObject(self);
    if (e == nullptr || !NotIndexed(argc, args, 0) || size_t(I) >= e->params.size()) return;
    RValue_Free(result);
    RValue_SetReal(result, e->params[I]);
}

template <int32_t I>
void SetParam(CScriptObject* self, CScriptObject*, RValue*, int32_t argc, RValue** args)
{
    AudioEffectStruct* e = AudioEffect_FromObject(self);
    const RValue* v = SetterValue(argc, args);
    if (e == nullptr || v == nullptr || !NotIndexed(2, args, 1)) return;
    // The value is rounded to single precision first; SetParam then checks the index and applies
    // the limits.
    e->SetParam(I, Single(RValue_GetReal(v)));
}

template <int32_t I>
void GetBand(CScriptObject* self, CScriptObject*, RValue* result, int32_t argc, RValue** args)
{
    AudioEffectStruct* e = AudioEffect_FromObject(self);
    if (e == nullptr || !NotIndexed(argc, args, 0)) return;
    RValue_SetStructOrUndefined(result, e->bands[I]);
}

// A template index must be a constant, so a loop can only pick accessors from a table like this.
// Entry 0 is empty because bypass has accessors of its own, and seven entries suffice for the
// compressor, the longest parameter table.
const NativeAccessor kParamGetters[7] = {nullptr, GetParam<1>, GetParam<2>, GetParam<3>,
                                         GetParam<4>, GetParam<5>, GetParam<6>};
const NativeAccessor kParamSetters[7] = {nullptr, SetParam<1>, SetParam<2>, SetParam<3>,
                                         SetParam<4>, SetParam<5>, SetParam<6>};
const NativeAccessor kBandGetters[8] = {GetBand<0>, GetBand<1>, GetBand<2>, GetBand<3>,
                                        GetBand<4>, GetBand<5>, GetBand<6>, GetBand<7>};

// The property table of a type: "type", "bypass", then its parameters (the
// EQ: its eight read-only bands).
struct PropertyTable {
    // Ten rows are just enough for the EQ, which has "type", "bypass" and eight bands. A longer
    // table would write past the end.
    NativePropertyRow rows[10];
    int32_t count = 0;
};

const PropertyTable& TableOf(int32_t type)
{
    static PropertyTable tables[12];
    // The initialiser of a static local runs once, on the first call, so all twelve tables are
    // filled together and later calls only return a reference.
    static const bool built = [] {
        for (int32_t t = 0; t < 12; ++t) {
            PropertyTable& p = tables[t];
            p.rows[p.count++] = {"type", GetType, nullptr};
            p.rows[p.count++] = {"bypass", GetBypass, SetBypass};
            if (t == 10) {
                for (int32_t b = 0; b < 8; ++b) p.rows[p.count++] = {kBandNames[b], kBandGetters[b], nullptr};
                continue;
            }
            // Starts at 1 because the row for bypass, parameter 0, has already been added.
            for (int32_t i = 1; i < kTypes[t].count; ++i)
                p.rows[p.count++] = {kTypes[t].params[i].name, kParamGetters[i], kParamSetters[i]};
        }
        return true;
    }();
    (void)built;
    return tables[type];
}

// A member along the struct's prototype chain; null when absent.
const RValue* Member(CScriptObject* o, const char* name)
{
    // The limit of 256 steps ends the walk even if a prototype chain leads back to itself.
    for (int depth = 0; o != nullptr && depth < 256; ++depth, o = o->prototype) {
        const RValue* v = o->FindVariable(name);
        // A variable that exists but is unset counts as absent, and the search goes on to the next
        // prototype.
        if (v != nullptr && RValue_GetKind(v) != VALUE_UNSET) return v;
    }
    return nullptr;
}

double ReadParam(CScriptObject* initial, const char* name, double def)
{
    const RValue* v = initial != nullptr ? Member(initial, name) : nullptr;
    // Defaults are rounded as well, so a value left out behaves exactly like the same number
    // written in a script.
    return Single(v != nullptr ? RValue_GetReal(v) : def);
}

// Without a running library the rate is taken as 48000, so filter limits can still be computed:
// 0.45 * 48000 is 21600, the upper limit given in the tables.
int32_t OutputRate()
{
    if (!Running()) return 48000;
    int32_t rate = 0;
    if (Audio_CheckError(QBAL_EngineGetSampleRate(&rate)) != AUDIO_OK || rate <= 0) return 48000;
    return rate;
}

// ---- bus struct accessors ---------------------------------------------------------

void GetBusBypass(CScriptObject* self, CScriptObject*, RValue* result, int32_t argc, RValue** args)
{
    AudioBusStruct* b = AudioBus_FromObject(self);
    if (b == nullptr || !NotIndexed(argc, args, 0)) return;
    RValue_Free(result);
    // Read back from the library, not from the copy in the struct, so while the guard refuses, the
    // value is 0 and bypass reads as false.
    RValue_SetBool(result, Audio_BusGetParameter(b, 0) != 0);
}

void SetBusBypass(CScriptObject* self, CScriptObject*, RValue*, int32_t argc, RValue** args)
{
    AudioBusStruct* b = AudioBus_FromObject(self);
    const RValue* v = SetterValue(argc, args);
    if (b == nullptr || v == nullptr || !NotIndexed(2, args, 1)) return;
    Audio_BusSetParameter(b, 0, RValue_ToBool(v) ? 1 : 0);
}

void GetBusGain(CScriptObject* self, CScriptObject*, RValue* result, int32_t argc, RValue** args)
{
    AudioBusStruct* b = AudioBus_FromObject(self);
    if (b == nullptr || !NotIndexed(argc, args, 0)) return;
    RValue_Free(result);
    RValue_SetReal(result, Audio_BusGetParameter(b, 1));
}

void SetBusGain(CScriptObject* self, CScriptObject*, RValue*, int32_t argc, RValue** args)
{
    AudioBusStruct* b = AudioBus_FromObject(self);
    const RValue* v = SetterValue(argc, args);
    if (b == nullptr || v == nullptr || !NotIndexed(2, args, 1)) return;
    Audio_BusSetParameter(b, 1, RValue_GetReal(v));
}

void GetBusEffects(CScriptObject* self, CScriptObject*, RValue* result, int32_t argc, RValue** args)
{
    AudioBusStruct* b = AudioBus_FromObject(self);
    if (b == nullptr) return;
    int64_t index;
    // With no index the script gets a new array of eight elements, where empty slots are
    // undefined.
    if (!IndexOf(argc, args, 0, &index)) {
        // A copy: writing into it leaves the bus alone.
        RefArray* out = Array_MakeFresh(result, nullptr);
        if (out == nullptr) return;
        for (AudioEffectStruct* e : b->slots) {
            RValue v;
            RValue_SetStructOrUndefined(&v, e);
            Array_PushValue(out, &v);
        }
        return;
    }
    if (index >= 8) {
        // The index is capped before it is narrowed for the message; otherwise 4294967296 would be
        // printed as 0.
        VM_Error("Invalid index %d for array of size %d.", int32_t(std::min<int64_t>(index, INT32_MAX)), 8);
        return;
    }
    // A negative index reads as undefined without an error.
    RValue_SetStructOrUndefined(result, index < 0 ? nullptr : b->slots[index]);
}

void SetBusEffects(CScriptObject* self, CScriptObject*, RValue*, int32_t argc, RValue** args)
{
    AudioBusStruct* b = AudioBus_FromObject(self);
    const RValue* v = SetterValue(argc, args);
    if (b == nullptr || v == nullptr) return;
    int64_t index;
    // Only single slots can be assigned; replacing the whole array is an error.
    if (!IndexOf(2, args, 1, &index)) {
        VM_Error("Cannot overwrite Struct.AudioBus.effects - access elements by index.");
        return;
    }
    if (index >= 8) {
        VM_Error("Invalid index %d for array of size %d.", int32_t(std::min<int64_t>(index, INT32_MAX)), 8);
        return;
    }
    AudioEffectStruct* e = RValue_GetKind(v) == VALUE_OBJECT ? AudioEffect_FromObject(v->obj) : nullptr;
    // A null effect is accepted only if the script passed undefined, which empties the slot. A
    // struct that is not an effect ends up here as an error.
    if (e == nullptr && RValue_GetKind(v) != VALUE_UNDEFINED) {
        VM_Error("Elements in AudioBus.effects must be either of type Struct.AudioEffect or undefined.");
        return;
    }
    // Negative indexes become -1 before narrowing, since -4294967296 cut to 32 bits would be slot
    // 0. SetEffectSlot then ignores the -1.
    b->SetEffectSlot(int32_t(std::max<int64_t>(index, -1)), e);
}

const NativePropertyRow kBusProperties[] = {
    {"bypass", GetBusBypass, SetBusBypass},
    {"gain", GetBusGain, SetBusGain},
    {"effects", GetBusEffects, SetBusEffects},
};

} // namespace

// ---- effect structs ------------------------------------------------------------------

AudioEffectStruct::AudioEffectStruct(int32_t effectType) : type(effectType)
{
    Register();
    objectKind = OBJECT_KIND_AUDIO_EFFECT;
    // The type is used as an array index without a check here; Create refuses anything outside 0
    // to 11 before constructing.
    const PropertyTable& t = TableOf(type);
    InitNativeClass(&s_prototypes[type], kTypes[type].className, kTypes[type].prototypeName, t.rows, t.count);
    // The size has to be set before the first SetParam, which ignores indexes beyond it. The zeros
    // are placeholders that Create replaces.
    params.assign(size_t(kTypes[type].count), 0.0);
}

AudioEffectStruct::~AudioEffectStruct() = default;

const AudioEffectParam* AudioEffectStruct::ParamTable(int32_t* count) const
{
    *count = kTypes[type].count;
    return kTypes[type].params;
}

// Initial values go through SetParam, so they meet the same limits as later script writes. For an
// EQ it calls itself once for each band; no band type is 10, so the recursion goes one level deep.
AudioEffectStruct* AudioEffectStruct::Create(int32_t type, CScriptObject* initial)
{
    if (type < 0 || type > 11) return nullptr;
    auto* e = new AudioEffectStruct(type);
    if (type != 10) {
        for (int32_t i = 0; i < kTypes[type].count; ++i)
            e->SetParam(i, ReadParam(initial, kTypes[type].params[i].name, kTypes[type].params[i].def));
        return e;
    }
    e->SetParam(0, ReadParam(initial, "bypass", 0));
    for (int32_t b = 0; b < 8; ++b) {
        const RValue* v = initial != nullptr ? Member(initial, kBandNames[b]) : nullptr;
        // A band value that is not a struct is treated as if it had been left out.
        CScriptObject* bandInitial = v != nullptr && RValue_GetKind(v) == VALUE_OBJECT ? v->obj : nullptr;
        AudioEffectStruct* band = Create(kBandTypes[b], bandInitial);
        if (bandInitial == nullptr) {
            // The shape of an EQ made without values for the band: a fixed
            // curve with no struct at all, flat with an empty one.
            const bool none = initial == nullptr;
            // The band already carries its type's defaults, and only the values that differ are
            // set here. Parameter 1 is the frequency; parameter 2 is q on the two cut filters, and
            // parameter 3 is the gain on the shelf and peak bands.
            switch (b) {
            case 0: band->SetParam(1, 10), band->SetParam(2, 1); break;
            case 1: band->SetParam(1, 200), band->SetParam(3, Audio_DbToLin(none ? 12 : 0)); break;
            case 2: band->SetParam(1, 500), band->SetParam(3, Audio_DbToLin(none ? -24 : 0)); break;
            case 3: band->SetParam(1, 1000), band->SetParam(3, Audio_DbToLin(0)); break;
            case 4: band->SetParam(1, 2000), band->SetParam(3, Audio_DbToLin(0)); break;
            case 5: band->SetParam(1, 3000), band->SetParam(3, Audio_DbToLin(0)); break;
            case 6: band->SetParam(1, 5000), band->SetParam(3, Audio_DbToLin(none ? 18 : 0)); break;
            case 7: band->SetParam(1, 21600), band->SetParam(2, 1); break;
            }
        }
        e->bands[b] = band;
        // The EQ now refers to the band through a native field, so the collector is told of the
        // new link here, and Mark reports it again in each marking pass.
        GC_WriteBarrier(e, band);
    }
    return e;
}

// Limits the value, stores it, then sends it to every library copy. It is stored before the
// running test, so a change made while audio is down is not lost: CreateLibraryEffect passes the
// stored values on.
void AudioEffectStruct::SetParam(int32_t index, double value)
{
    if (index < 0 || size_t(index) >= params.size()) return;
    const AudioEffectParam& p = kTypes[type].params[index];
    // A filter frequency is capped by the output rate instead of the table's maximum. At 44100 Hz
    // the cap is 19845, so 30000 becomes 19845. The second test raises low values, and NaN as
    // well, to the minimum.
    if (IsFilter(type) && index == 1) {
        const double upper = 0.45 * OutputRate();
        value = value > upper ? upper : value;
        value = !(value >= p.min) ? p.min : value;
    } else {
        value = Clamp(value, p.min, p.max);
        // Rounding down comes after the clamp: a resolution of 8.7 becomes 8. The integer
        // parameters have whole limits, so the result stays in range.
        if (p.integer) value = std::floor(value);
    }
    params[size_t(index)] = value;
    if (!Running()) return;
    for (int32_t id : libraryIds) QBAL_EffectSetParameter(id, index, value); // results ignored
}

// Makes a new library effect from the stored values and records its id, so that later parameter
// writes reach it. Each call gives a separate copy; -1 means that none was made.
int32_t AudioEffectStruct::CreateLibraryEffect()
{
    if (!Running()) return -1;
    int32_t id = -1;
    if (Audio_CheckError(QBAL_EffectCreate(type, params.data(), int32_t(params.size()), &id)) != AUDIO_OK) return -1;
    libraryIds.push_back(id);
    if (type == 10) {
        // Records which band copies were made for this EQ copy, so that freeing the one later
        // frees exactly those. A band that could not be created stays at -1 and is skipped.
        BandIds made {id, {-1, -1, -1, -1, -1, -1, -1, -1}};
        for (int32_t b = 0; b < 8; ++b)
            if (bands[b] != nullptr) {
                made.band[b] = bands[b]->CreateLibraryEffect();
                if (made.band[b] >= 0) QBAL_EQSetBand(id, b, made.band[b]);
            }
        bandIds.push_back(made);
    }
    return id;
}

// Frees one library copy and, for an EQ, the band copies made with it; other copies of the same
// struct stay in use. An id this struct does not hold is ignored.
void AudioEffectStruct::FreeLibraryEffect(int32_t id)
{
    auto it = std::find(libraryIds.begin(), libraryIds.end(), id);
    if (it == libraryIds.end()) return;
    libraryIds.erase(it);
    if (Running()) QBAL_EffectFree(id);
    // The bands made for this EQ serve no other: left registered, every
    // replacement of the EQ in a slot would keep eight more effects.
    auto made = std::find_if(bandIds.begin(), bandIds.end(), [id](const BandIds& m) { return m.eq == id; });
    if (made == bandIds.end()) return;
    // Copied out first, because erasing the entry makes the iterator invalid.
    const BandIds freed = *made;
    bandIds.erase(made);
    for (int32_t b = 0; b < 8; ++b)
        if (bands[b] != nullptr && freed.band[b] >= 0) bands[b]->FreeLibraryEffect(freed.band[b]);
}

bool AudioEffectStruct::Mark(uint32_t* liveBits, int32_t bitCount)
{
    if (!CScriptObject::Mark(liveBits, bitCount)) return false;
    // The bands sit in a native array, not in script variables, so they are passed on to the
    // collector here; otherwise a band held by nothing but its EQ could be collected.
    for (AudioEffectStruct* b : bands)
        if (b != nullptr) GC_Remember(b, false);
    return true;
}

// Main thread, before the record goes (to the free thread or not).
void AudioEffectStruct::PreFree()
{
    // The flag lets the library copies be given back once, even if PreFree is called again.
    if (!m_released) {
        m_released = true;
        if (Running())
            for (int32_t id : libraryIds) QBAL_EffectFree(id);
        libraryIds.clear();
        // Dropping the records frees no band copies: their ids are also held by the band structs,
        // which free them in their own PreFree.
        bandIds.clear();
        s_effectStructs.erase(std::remove(s_effectStructs.begin(), s_effectStructs.end(), this), s_effectStructs.end());
        // The bands are let go, not deleted, because they are collected objects in their own
        // right.
        for (AudioEffectStruct*& b : bands) b = nullptr;
    }
    CScriptObject::PreFree();
}

void AudioEffectStruct::Free(bool keepMap)
{
    CScriptObject::Free(keepMap);
    // The object deletes itself, so a caller must not use it after this returns.
    delete this;
}

// May run away from the main thread, which is why library calls and changes to the shared effect
// list belong in PreFree and not here.
void AudioEffectStruct::ThreadFree(bool keepMap, GCReleaseList* releaseList)
{
    CScriptObject::ThreadFree(keepMap, releaseList);
    delete this;
}

// ---- bus structs ----------------------------------------------------------------------

AudioBusStruct::AudioBusStruct(int32_t handle) : busHandle(handle)
{
    Register();
    objectKind = OBJECT_KIND_AUDIO_BUS;
    // Slot 12 follows the twelve effect types, and the count 3 has to match the rows of
    // kBusProperties.
    InitNativeClass(&s_prototypes[12], "AudioBus", "AudioBusPrototype", kBusProperties, 3);
    params[0] = kBusParams[0].def;
    params[1] = kBusParams[1].def;
}

bool AudioBusStruct::Mark(uint32_t* liveBits, int32_t bitCount)
{
    if (!CScriptObject::Mark(liveBits, bitCount)) return false;
    // Effects in slots are reported like an EQ's bands, so one that a script has dropped stays
    // alive while a bus uses it.
    for (AudioEffectStruct* e : slots)
        if (e != nullptr) GC_Remember(e, false);
    return true;
}

void AudioBusStruct::PreFree()
{
    if (!m_released) {
        m_released = true;
        Audio_BusDestroy(this);
        // The slot structs may be dying in the same collection: not read.
        for (AudioEffectStruct*& e : slots) e = nullptr;
    }
    CScriptObject::PreFree();
}

void AudioBusStruct::Free(bool keepMap)
{
    CScriptObject::Free(keepMap);
    delete this;
}

void AudioBusStruct::ThreadFree(bool keepMap, GCReleaseList* releaseList)
{
    CScriptObject::ThreadFree(keepMap, releaseList);
    delete this;
}

// Replaces what a slot holds, both in the library and in the struct; a null effect empties it. An
// index outside 0 to 7 does nothing.
void AudioBusStruct::SetEffectSlot(int32_t index, AudioEffectStruct* effect)
{
    if (index < 0 || index > 7) return;
    const bool running = Running();
    if (running) {
        int32_t old = -1;
        // The library names the copy sitting in this slot. One struct may fill several slots with
        // a copy in each, and only this one must be freed.
        Audio_CheckError(QBAL_BusGetEffect(busHandle, index, &old));
        if (old != -1) {
            // The slot is cleared before its effect is freed, so the bus never refers to an effect
            // that is gone.
            Audio_CheckError(QBAL_BusClearEffect(busHandle, index));
            if (slots[index] != nullptr) slots[index]->FreeLibraryEffect(old);
        }
    }
    slots[index] = effect;
    if (effect == nullptr) return;
    GC_WriteBarrier(this, effect);
    // A new copy is made on every assignment, even when the same struct is put back, because the
    // previous one was freed above.
    if (running) Audio_CheckError(QBAL_BusSetEffect(busHandle, index, effect->CreateLibraryEffect()));
}

// ---- bridges ----------------------------------------------------------------------------

CScriptObject* Audio_MainBusStruct() { return s_mainBus; }

void Audio_MakeMainBusStruct()
{
    if (s_mainBus != nullptr) return;
    s_mainBus = new AudioBusStruct(0);
    // As a collector root, the struct survives without any script reference, so s_mainBus can be
    // used without checking whether it was collected.
    GCRoots_Add(s_mainBus);
}

AudioBusStruct* Audio_BusCreate()
{
    if (!Audio_Guard("Audio_BusCreate")) return nullptr;
    int32_t handle = -1;
    // A struct is made only once the library has a bus for it, so a failed call leaves neither a
    // struct nor a registry entry.
    if (Audio_CheckError(QBAL_BusCreate(&handle)) != AUDIO_OK) return nullptr;
    auto* bus = new AudioBusStruct(handle);
    s_busRegistry[handle] = bus;
    return bus;
}

void Audio_BusDestroy(AudioBusStruct* bus)
{
    if (g_AudioOff || Audio_BridgeState() == 2) return;
    if (!Audio_Guard("Audio_BusDestroy")) return;
    if (bus == s_mainBus) return;
    auto it = s_busRegistry.find(bus->busHandle);
    // The entry is removed only if it still points to this struct; under the same handle there
    // could be a newer one, which must stay findable.
    if (it != s_busRegistry.end() && it->second == bus) s_busRegistry.erase(it);
    // Runs inside a collection: a failure is a warning, never a script error.
    if (QBAL_BusFree(bus->busHandle) != AUDIO_OK) VM_Warning("Error: %s", QBAL_GetLastError());
}

CScriptObject* Audio_EmitterGetBus(int32_t emitter)
{
    if (!Audio_Guard("Audio_EmitterGetBus")) return nullptr;
    int32_t handle = -1;
    if (Audio_CheckError(QBAL_EmitterGetBus(emitter, &handle)) != AUDIO_OK) return nullptr;
    // The main bus is compared first because it is not in the registry. A handle found in neither
    // place gives null.
    if (s_mainBus != nullptr && handle == static_cast<AudioBusStruct*>(s_mainBus)->busHandle) return s_mainBus;
    auto it = s_busRegistry.find(handle);
    return it != s_busRegistry.end() ? it->second : nullptr;
}

AudioEffectStruct* Audio_EffectStructCreate(int32_t type, CScriptObject* initial)
{
    AudioEffectStruct* e = AudioEffectStruct::Create(type, initial);
    if (e != nullptr) s_effectStructs.push_back(e);
    return e;
}

int32_t Audio_EffectStructCount() { return int32_t(s_effectStructs.size()); }

double Audio_BusGetParameter(AudioBusStruct* bus, int32_t index)
{
    if (!Audio_Guard("Audio_BusGetParameter")) return 0;
    double v = 0;
    Audio_CheckError(QBAL_BusGetParameter(bus->busHandle, index, &v));
    return v;
}

void Audio_BusSetParameter(AudioBusStruct* bus, int32_t index, double value)
{
    if (index < 0 || index > 1) return;
    const AudioEffectParam& p = kBusParams[index];
    value = Clamp(value, p.min, p.max);
    if (p.integer) value = std::floor(value);
    // The limited value is kept in the struct before the guard is asked, so it is stored even if
    // the library cannot take it now.
    bus->params[index] = value;
    if (!Audio_Guard("Audio_BusSetParameter")) return;
    Audio_CheckError(QBAL_BusSetParameter(bus->busHandle, index, value));
}

const AudioEffectParam* Audio_BusParamTable(int32_t* count)
{
    *count = 2;
    return kBusParams;
}

double Audio_DbToLin(double db)
{
    if (!Audio_Guard("Audio_DbToLin")) return 0;
    float lin = 0;
    // A double beyond the float range must not be converted, as that is undefined, so the value is
    // clamped first; NaN becomes -FLT_MAX on the way.
    Audio_CheckError(QBAL_DbToLin(float(Clamp(db, -FLT_MAX, FLT_MAX)), &lin));
    return lin;
}
