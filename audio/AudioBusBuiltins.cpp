// Emitter, listener and bus builtins: thin shells over their bridges (the
// guard, the library call, the result check), each giving its default when
// audio is off, not running or the call fails.
#include <cfloat>
#include <vector>

#include "vm/RValueStruct.h"
#include "QBAL/src/AudioEmitters.h"
#include "audio/AudioBridge.h"
#include "audio/AudioBuiltinsInstall.h"
#include "audio/AudioStructs.h"
#include "audio/AudioValues.h"
#include "audio/SoundBuiltins.h"
#include "data/ds/DsMap.h"
#include "vm/Builtins.h"
#include "vm/Error.h"
#include "vm/RefArray.h"

namespace {

// Signature shared by the builtins here. The two instance parameters are unnamed because no
// builtin in this group uses them.
#define BUILTIN(name) void name(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
// Returns from the enclosing function, so a builtin with a default must store it in result before
// this line; anything set later is skipped when audio is off or not running.
#define GUARD(name) if (!Audio_Guard(name)) return

// The AudioBus struct an argument names; the argument reader's type error
// for anything else.
AudioBusStruct* BusArg(int32_t argc, RValue* args, int32_t index)
{
    // Null comes back in two cases: the argument reader gave no struct, or the struct is not an
    // AudioBus. Callers only have to test for null and stop, without reporting again.
    CScriptObject* o = Arg_GetStruct(argc, args, index);
    if (o == nullptr) return nullptr;
    // The error below counts arguments from 1, so index 0 is reported as argument 1.
    AudioBusStruct* bus = AudioBus_FromObject(o);
    if (bus == nullptr)
        VM_Error("%s argument %d incorrect type (struct) needs to be a Struct.AudioBus",
                 g_RunningBuiltin ? g_RunningBuiltin->name : "Unknown Function", index + 1);
    return bus;
}

// ---- emitters ----------------------------------------------------------------------

BUILTIN(F_AudioEmitterCreate)
{
    RValue_SetInt32(&result, -1);
    GUARD("Audio_EmitterCreate");
    // Starts at the failure value, so a failed call that does not write the index still gives the
    // script -1.
    int32_t index = -1;
    Audio_CheckError(QBAL_EmitterCreate(&index));
    RValue_SetInt32(&result, index);
}

BUILTIN(F_AudioEmitterFree)
{
    // Arguments are read ahead of the guard here and in the builtins below, so the reader's checks
    // on them take place even when audio is off.
    const int32_t e = Arg_GetInt32(argc, args, 0);
    GUARD("Audio_EmitterFree");
    Audio_CheckError(QBAL_EmitterFree(e));
}

BUILTIN(F_AudioEmitterExists)
{
    const int32_t e = Arg_GetInt32(argc, args, 0);
    RValue_SetBool(&result, false);
    GUARD("Audio_EmitterExists");
    uint8_t on = 0;
    Audio_CheckError(QBAL_EmitterExists(e, &on));
    RValue_SetBool(&result, on != 0);
}

BUILTIN(F_AudioEmitterPosition)
{
    const int32_t e = Arg_GetInt32(argc, args, 0);
    const double x = Arg_GetReal(argc, args, 1), y = Arg_GetReal(argc, args, 2), z = Arg_GetReal(argc, args, 3);
    GUARD("Audio_EmitterSetPosition");
    Audio_CheckError(QBAL_EmitterSetPosition(e, x, y, z));
}

BUILTIN(F_AudioEmitterVelocity)
{
    const int32_t e = Arg_GetInt32(argc, args, 0);
    const double x = Arg_GetReal(argc, args, 1), y = Arg_GetReal(argc, args, 2), z = Arg_GetReal(argc, args, 3);
    GUARD("Audio_EmitterSetVelocity");
    Audio_CheckError(QBAL_EmitterSetVelocity(e, x, y, z));
}

BUILTIN(F_AudioEmitterFalloff)
{
    const int32_t e = Arg_GetInt32(argc, args, 0);
    // The three values go to the library in script order, arguments 1 to 3, without any range
    // check here.
    const double r = Arg_GetReal(argc, args, 1), m = Arg_GetReal(argc, args, 2), f = Arg_GetReal(argc, args, 3);
    GUARD("Audio_EmitterSetFalloff");
    Audio_CheckError(QBAL_EmitterSetFalloff(e, r, m, f));
}

BUILTIN(F_AudioEmitterGain)
{
    const int32_t e = Arg_GetInt32(argc, args, 0);
    const double gain = Arg_GetReal(argc, args, 1);
    // The third argument is optional, and argc is tested first so that a missing slot is not
    // examined. With two arguments, or an undefined third, ms is 0; with 200 as the third it is
    // 200.
    const int32_t ms = argc >= 3 && Audio_ArgPresent(argc, args, 2) ? Arg_GetInt32(argc, args, 2) : 0;
    GUARD("Audio_EmitterSetGain");
    Audio_CheckError(QBAL_EmitterSetGain(e, gain, ms));
}

BUILTIN(F_AudioEmitterPitch)
{
    const int32_t e = Arg_GetInt32(argc, args, 0);
    const double pitch = Arg_GetReal(argc, args, 1);
    GUARD("Audio_EmitterSetPitch");
    Audio_CheckError(QBAL_EmitterSetPitch(e, pitch));
}

BUILTIN(F_AudioEmitterGetGain)
{
    const int32_t e = Arg_GetInt32(argc, args, 0);
    RValue_SetReal(&result, 0);
    GUARD("Audio_EmitterGetGain");
    float g = 0;
    Audio_CheckError(QBAL_EmitterGetGain(e, &g));
    RValue_SetReal(&result, g);
}

BUILTIN(F_AudioEmitterGetPitch)
{
    const int32_t e = Arg_GetInt32(argc, args, 0);
    // The default pitch is 1, whereas the gain getter above falls back to 0. Both the result and
    // the local start at it, so the guard's return and a failed call that writes nothing agree.
    RValue_SetReal(&result, 1);
    GUARD("Audio_EmitterGetPitch");
    float p = 1;
    Audio_CheckError(QBAL_EmitterGetPitch(e, &p));
    RValue_SetReal(&result, p);
}

// One body serves six builtins: C picks the component (0 for x, 1 for y, 2 for z) and Velocity
// picks the library call and the guard's name. audio_emitter_get_vy, for example, is <1, true>.
template <int C, bool Velocity>
BUILTIN(F_AudioEmitterGetComponent)
{
    const int32_t e = Arg_GetInt32(argc, args, 0);
    RValue_SetReal(&result, 0);
    GUARD(Velocity ? "Audio_EmitterGetVelocity" : "Audio_EmitterGetPosition");
    // The library delivers all three components in one call, so all are fetched and one is kept.
    // They start at 0 to match the default above.
    float v[3] = {0, 0, 0};
    Audio_CheckError(Velocity ? QBAL_EmitterGetVelocity(e, &v[0], &v[1], &v[2])
                              : QBAL_EmitterGetPosition(e, &v[0], &v[1], &v[2]));
    RValue_SetReal(&result, v[C]);
}

BUILTIN(F_AudioEmitterGetListenerMask)
{
    const int32_t e = Arg_GetInt32(argc, args, 0);
    RValue_SetInt32(&result, 1);
    GUARD("Audio_EmitterGetListenerMask");
    uint32_t mask = 1;
    Audio_CheckError(QBAL_EmitterGetListenerMask(e, &mask));
    // The mask is unsigned in the library but stored as a signed integer, so one with the top bit
    // set reads as negative: 0xFFFFFFFF comes out as -1.
    RValue_SetInt32(&result, int32_t(mask));
}

BUILTIN(F_AudioEmitterSetListenerMask)
{
    const int32_t e = Arg_GetInt32(argc, args, 0);
    const uint32_t mask = Arg_GetUInt32(argc, args, 1);
    GUARD("Audio_EmitterSetListenerMask");
    Audio_CheckError(QBAL_EmitterSetListenerMask(e, mask));
}

BUILTIN(F_AudioEmitterBus)
{
    const int32_t e = Arg_GetInt32(argc, args, 0);
    AudioBusStruct* bus = BusArg(argc, args, 1);
    RValue_SetUndefined(&result);
    // BusArg has already raised the error; going on would read busHandle through a null pointer.
    if (bus == nullptr) return;
    GUARD("Audio_EmitterSetBus");
    Audio_CheckError(QBAL_EmitterSetBus(e, bus->busHandle));
}

BUILTIN(F_AudioEmitterGetBus)
{
    const int32_t e = Arg_GetInt32(argc, args, 0);
    // This shell has no guard or library call of its own: Audio_EmitterGetBus does the lookup, and
    // the script gets undefined when it yields no struct.
    RValue_SetStructOrUndefined(&result, Audio_EmitterGetBus(e));
}

// ---- the listener ---------------------------------------------------------------------

BUILTIN(F_AudioListenerPosition)
{
    const double x = Arg_GetReal(argc, args, 0), y = Arg_GetReal(argc, args, 1), z = Arg_GetReal(argc, args, 2);
    GUARD("Audio_ListenerSetPosition");
    // The builtins without a listener argument act on listener 0. The audio_listener_set_ versions
    // below take the index as argument 0, which moves their other arguments up by one.
    Audio_CheckError(QBAL_ListenerSetPosition(0, x, y, z));
}

BUILTIN(F_AudioListenerVelocity)
{
    const double x = Arg_GetReal(argc, args, 0), y = Arg_GetReal(argc, args, 1), z = Arg_GetReal(argc, args, 2);
    GUARD("Audio_ListenerSetVelocity");
    Audio_CheckError(QBAL_ListenerSetVelocity(0, x, y, z));
}

// Shared by both orientation builtins. `first` is the position of the first of six reals: 0 when
// the listener is implied, 1 when argument 0 names it. With 1, the loop reads arguments 1 to 6, so
// the script passes seven in all.
void Orientation(int32_t listener, int32_t argc, RValue* args, int32_t first)
{
    double v[6];
    for (int i = 0; i < 6; ++i) v[i] = Arg_GetReal(argc, args, first + i);
    if (!Audio_Guard("Audio_ListenerSetOrientation")) return;
    Audio_CheckError(QBAL_ListenerSetOrientation(listener, v[0], v[1], v[2], v[3], v[4], v[5]));
}

BUILTIN(F_AudioListenerOrientation) { Orientation(0, argc, args, 0); }

BUILTIN(F_AudioListenerSetPosition)
{
    const int32_t l = Arg_GetInt32(argc, args, 0);
    const double x = Arg_GetReal(argc, args, 1), y = Arg_GetReal(argc, args, 2), z = Arg_GetReal(argc, args, 3);
    GUARD("Audio_ListenerSetPosition");
    Audio_CheckError(QBAL_ListenerSetPosition(l, x, y, z));
}

BUILTIN(F_AudioListenerSetVelocity)
{
    const int32_t l = Arg_GetInt32(argc, args, 0);
    const double x = Arg_GetReal(argc, args, 1), y = Arg_GetReal(argc, args, 2), z = Arg_GetReal(argc, args, 3);
    GUARD("Audio_ListenerSetVelocity");
    Audio_CheckError(QBAL_ListenerSetVelocity(l, x, y, z));
}

BUILTIN(F_AudioListenerSetOrientation) { Orientation(Arg_GetInt32(argc, args, 0), argc, args, 1); }

BUILTIN(F_AudioListenerGetData)
{
    const int32_t l = Arg_GetInt32(argc, args, 0);
    RValue_SetInt32(&result, -1);
    GUARD("Audio_ListenerGetData");
    AudioListenerData d {};
    // The map is created only after the library has succeeded, so a failure returns -1 and leaves
    // no map behind.
    if (Audio_CheckError(QBAL_ListenerGetData(l, &d)) != AUDIO_OK) return;
    // The leading count must equal the number of entries, as a variadic call cannot count them
    // itself; adding a field means changing both. Each entry is a key, a double and a text
    // pointer, null for numbers. No reference to the map is kept here, so destroying it is up to
    // the script.
    const int32_t map = CreateDsMap(12, "x", double(d.position[0]), nullptr, "y", double(d.position[1]), nullptr, "z",
                                    double(d.position[2]), nullptr, "vx", double(d.velocity[0]), nullptr, "vy",
                                    double(d.velocity[1]), nullptr, "vz", double(d.velocity[2]), nullptr, "lookat_x",
                                    double(d.at[0]), nullptr, "lookat_y", double(d.at[1]), nullptr, "lookat_z",
                                    double(d.at[2]), nullptr, "up_x", double(d.up[0]), nullptr, "up_y",
                                    double(d.up[1]), nullptr, "up_z", double(d.up[2]), nullptr);
    RValue_SetInt32(&result, map);
}

BUILTIN(F_AudioMasterGain)
{
    const double gain = Arg_GetReal(argc, args, 0);
    GUARD("Audio_ListenerSetGain");
    // A plain cast of a double beyond the range of float is undefined in C++, so the gain goes
    // through Audio_SaturateFloat. audio_set_master_gain below reads its argument as a float from
    // the start.
    Audio_CheckError(QBAL_ListenerSetGain(0, Audio_SaturateFloat(gain)));
}

BUILTIN(F_AudioSetMasterGain)
{
    const int32_t l = Arg_GetInt32(argc, args, 0);
    const float gain = Arg_GetFloat(argc, args, 1);
    GUARD("Audio_ListenerSetGain");
    Audio_CheckError(QBAL_ListenerSetGain(l, gain));
}

BUILTIN(F_AudioGetMasterGain)
{
    const int32_t l = Arg_GetInt32(argc, args, 0);
    RValue_SetReal(&result, 0);
    GUARD("Audio_ListenerGetGain");
    float g = 0;
    Audio_CheckError(QBAL_ListenerGetGain(l, &g));
    RValue_SetReal(&result, g);
}

BUILTIN(F_AudioGetListenerMask)
{
    // The fallback for the global mask is 0, unlike the 1 used for an emitter's own mask.
    RValue_SetInt32(&result, 0);
    GUARD("Audio_ListenerGetGlobalMask");
    uint32_t mask = 0;
    Audio_CheckError(QBAL_ListenerGetGlobalMask(&mask));
    RValue_SetInt32(&result, int32_t(mask));
}

BUILTIN(F_AudioSetListenerMask)
{
    const uint32_t mask = Arg_GetUInt32(argc, args, 0);
    GUARD("Audio_ListenerSetGlobalMask");
    Audio_CheckError(QBAL_ListenerSetGlobalMask(mask));
}

BUILTIN(F_AudioGetListenerInfo)
{
    const int32_t l = Arg_GetInt32(argc, args, 0);
    RValue_SetReal(&result, -1);
    GUARD("Audio_ListenerGetInfo");
    AudioListenerInfo info {};
    if (Audio_CheckError(QBAL_ListenerGetInfo(l, &info)) != AUDIO_OK) return;
    // The name travels in the text slot with 0.0 as its number. The casts on the mask and index
    // matter: variadic arguments are not converted to the type the callee reads, so a bare integer
    // would be misread as a double.
    const int32_t map = CreateDsMap(3, "name", 0.0, info.name, "mask", double(info.mask), nullptr, "index",
                                    double(info.index), nullptr);
    RValue_SetReal(&result, map);
}

BUILTIN(F_AudioGetListenerCount)
{
    RValue_SetReal(&result, 0);
    GUARD("Audio_ListenerGetCount");
    int32_t n = 0;
    Audio_CheckError(QBAL_ListenerGetCount(&n));
    RValue_SetReal(&result, n);
}

// ---- buses and effects ---------------------------------------------------------------

BUILTIN(F_AudioBusCreate) { RValue_SetStructOrUndefined(&result, Audio_BusCreate()); }

BUILTIN(F_AudioEffectCreate)
{
    // Set before the argument check so that each early return below leaves the script with
    // undefined.
    RValue_SetUndefined(&result);
    if (argc < 1) {
        VM_Error("audio_effect_create requires at least 1 argument");
        return;
    }
    const int32_t type = Arg_GetInt32(argc, args, 0);
    // An undefined second argument stands for none; anything else that is
    // not a struct is the reader's type error.
    CScriptObject* initial = argc >= 2 && Audio_ArgPresent(argc, args, 1) ? Arg_GetStruct(argc, args, 1) : nullptr;
    // A null `initial` has two meanings. If the argument was left out or undefined, the effect is
    // created without one; if something was passed that is not a struct, the reader has reported
    // it and creation stops here.
    if (argc >= 2 && Audio_ArgPresent(argc, args, 1) && initial == nullptr) return;
    RValue_SetStructOrUndefined(&result, Audio_EffectStructCreate(type, initial));
}

BUILTIN(F_AudioBusGetEmitters)
{
    AudioBusStruct* bus = BusArg(argc, args, 0);
    // The array goes into result before any check can return, so with a bad bus, audio off or no
    // emitters the script still receives an array, just an empty one.
    RefArray* out = Array_MakeFresh(&result, nullptr);
    if (bus == nullptr || out == nullptr || !Audio_Guard("Audio_BusGetEmitterIds")) return;
    int32_t n = 0;
    if (Audio_CheckError(QBAL_BusGetNumEmitters(bus->busHandle, &n)) != AUDIO_OK || n <= 0) return;
    // QBAL_BusGetEmitters is given no size, so the buffer must be as long as the count just
    // fetched. The count is known to be above 0 here, which makes the conversion to size_t sound.
    std::vector<int32_t> ids(size_t(n), -1);
    Audio_CheckError(QBAL_BusGetEmitters(bus->busHandle, ids.data()));
    for (int32_t id : ids) {
        // Ids are pushed as reals, although audio_emitter_create returns its index as an int32.
        RValue v = RValue_MakeReal(id);
        Array_PushValue(out, &v);
    }
}

BUILTIN(F_AudioBusClearEmitters)
{
    AudioBusStruct* bus = BusArg(argc, args, 0);
    RValue_SetUndefined(&result);
    // Same rule as in the other bus builtins: a null bus means the error is already out, and its
    // handle must not be read.
    if (bus == nullptr) return;
    GUARD("Audio_BusClearEmitters");
    Audio_CheckError(QBAL_BusClearEmitters(bus->busHandle));
}

struct Row {
    const char* name;
    BuiltinImpl impl;
};

// Pairs each script name with its function. A new builtin needs a row here, or the installer below
// never passes it on. The component getters appear as template instances, whose arguments must fit
// the name: <2, false> is the z position, <2, true> the z velocity.
const Row kRows[] = {
    {"audio_listener_position", F_AudioListenerPosition},
    {"audio_listener_velocity", F_AudioListenerVelocity},
    {"audio_listener_orientation", F_AudioListenerOrientation},
    {"audio_emitter_create", F_AudioEmitterCreate},
    {"audio_emitter_free", F_AudioEmitterFree},
    {"audio_emitter_exists", F_AudioEmitterExists},
    {"audio_emitter_get_x", F_AudioEmitterGetComponent<0, false>},
    {"audio_emitter_get_y", F_AudioEmitterGetComponent<1, false>},
    {"audio_emitter_get_z", F_AudioEmitterGetComponent<2, false>},
    {"audio_emitter_position", F_AudioEmitterPosition},
    {"audio_emitter_get_vx", F_AudioEmitterGetComponent<0, true>},
    {"audio_emitter_get_vy", F_AudioEmitterGetComponent<1, true>},
    {"audio_emitter_get_vz", F_AudioEmitterGetComponent<2, true>},
    {"audio_emitter_velocity", F_AudioEmitterVelocity},
    {"audio_emitter_falloff", F_AudioEmitterFalloff},
    {"audio_emitter_get_gain", F_AudioEmitterGetGain},
    {"audio_emitter_gain", F_AudioEmitterGain},
    {"audio_emitter_get_pitch", F_AudioEmitterGetPitch},
    {"audio_emitter_pitch", F_AudioEmitterPitch},
    {"audio_emitter_get_listener_mask", F_AudioEmitterGetListenerMask},
    {"audio_emitter_set_listener_mask", F_AudioEmitterSetListenerMask},
    {"audio_emitter_get_bus", F_AudioEmitterGetBus},
    {"audio_emitter_bus", F_AudioEmitterBus},
    {"audio_master_gain", F_AudioMasterGain},
    {"audio_listener_set_position", F_AudioListenerSetPosition},
    {"audio_listener_set_velocity", F_AudioListenerSetVelocity},
    {"audio_listener_set_orientation", F_AudioListenerSetOrientation},
    {"audio_listener_get_data", F_AudioListenerGetData},
    {"audio_set_master_gain", F_AudioSetMasterGain},
    {"audio_get_master_gain", F_AudioGetMasterGain},
    {"audio_get_listener_mask", F_AudioGetListenerMask},
    {"audio_set_listener_mask", F_AudioSetListenerMask},
    {"audio_get_listener_info", F_AudioGetListenerInfo},
    {"audio_get_listener_count", F_AudioGetListenerCount},
    {"audio_bus_create", F_AudioBusCreate},
    {"audio_effect_create", F_AudioEffectCreate},
    {"audio_bus_get_emitters", F_AudioBusGetEmitters},
    {"audio_bus_clear_emitters", F_AudioBusClearEmitters},
};

} // namespace

// Only fills in implementations by name; it makes no library call, so audio need not be running.
// InitSoundFunctions has to run it before registering the sound group.
void Audio_InstallBusBuiltins()
{
    for (const Row& r : kRows) Audio_SetSoundBuiltin(r.name, r.impl);
}
