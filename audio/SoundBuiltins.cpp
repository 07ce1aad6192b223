// The audio builtins: the registration table of the sound group in its
// fixed order, and the builtins that play, control and query sounds, the
// engine-wide settings, the deprecated music builtins and the audio-group
// builtins. Each is a thin shell over a bridge: arguments in, the bridge's
// guard and result check, the result out (its default when the bridge
// refuses or the library fails).
#include "audio/SoundBuiltins.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "Platform/OutputChannel.h"
#include "audio/AudioBridge.h"
#include "audio/AudioBuiltinsInstall.h"
#include "audio/AudioValues.h"
#include "vm/Builtins.h"
#include "vm/Error.h"
#include "vm/RefArray.h"
#include "vm/RValue.h"
#include "vm/ScriptObject.h"

// F_AudioDebug calls this after its guard passes and before it sets the library's debug mode.
// While it is null, only the library is told.
void (*g_AudioDebugOverlayHook)(bool on) = nullptr;

namespace {

// Both fields go to Function_Add exactly as written here. The three positional play builtins have
// -1 as their count and check argc themselves, because their optional arguments make the number
// vary.
struct SoundRow {
    const char* name;
    int32_t argCount;
};

// A row's index is also its index in s_impls, and registration walks the rows from first to last,
// so moving a row changes the registration order. The array size is fixed by SOUND_BUILTIN_COUNT:
// a missing row would leave a null name at the end, which the strcmp in Audio_SetSoundBuiltin
// would then read.
const SoundRow kRows[SOUND_BUILTIN_COUNT] = {
    {"audio_listener_position", 3},
    {"audio_listener_velocity", 3},
    {"audio_listener_orientation", 6},
    {"audio_emitter_create", 0},
    {"audio_emitter_free", 1},
    {"audio_emitter_exists", 1},
    {"audio_emitter_get_x", 1},
    {"audio_emitter_get_y", 1},
    {"audio_emitter_get_z", 1},
    {"audio_emitter_position", 4},
    {"audio_emitter_get_vx", 1},
    {"audio_emitter_get_vy", 1},
    {"audio_emitter_get_vz", 1},
    {"audio_emitter_velocity", 4},
    {"audio_emitter_falloff", 4},
    {"audio_emitter_get_gain", 1},
    {"audio_emitter_gain", 2},
    {"audio_emitter_get_pitch", 1},
    {"audio_emitter_pitch", 2},
    {"audio_emitter_get_listener_mask", 1},
    {"audio_emitter_set_listener_mask", 2},
    {"audio_emitter_get_bus", 1},
    {"audio_emitter_bus", 2},
    {"audio_system", 0},
    {"audio_play_sound", -1},
    {"audio_play_sound_on", -1},
    {"audio_play_sound_at", -1},
    {"audio_play_sound_ext", 1},
    {"audio_falloff_set_model", 1},
    {"audio_stop_sound", 1},
    {"audio_pause_sound", 1},
    {"audio_resume_sound", 1},
    {"audio_pause_all", 0},
    {"audio_resume_all", 0},
    {"audio_is_playing", 1},
    {"audio_is_paused", 1},
    {"audio_exists", 1},
    {"audio_system_is_available", 0},
    {"audio_system_is_initialised", 0},
    {"audio_sound_is_playable", 1},
    {"audio_master_gain", 1},
    {"audio_get_type", 1},
    {"audio_channel_num", 1},
    {"audio_play_music", 2},
    {"audio_stop_music", 0},
    {"audio_pause_music", 0},
    {"audio_resume_music", 0},
    {"audio_music_is_playing", 0},
    {"audio_music_gain", 2},
    {"audio_sound_gain", 2},
    {"audio_sound_pitch", 2},
    {"audio_stop_all", 0},
    {"audio_sound_length", 1},
    {"audio_listener_set_position", 4},
    {"audio_listener_set_velocity", 4},
    {"audio_listener_set_orientation", 7},
    {"audio_listener_get_data", 1},
    {"audio_set_master_gain", 2},
    {"audio_get_master_gain", 1},
    {"audio_sound_get_gain", 1},
    {"audio_sound_get_pitch", 1},
    {"audio_get_name", 1},
    {"audio_sound_get_asset", 1},
    {"audio_sound_set_track_position", 2},
    {"audio_sound_get_track_position", 1},
    {"audio_sound_loop", 2},
    {"audio_sound_get_loop", 1},
    {"audio_sound_loop_start", 2},
    {"audio_sound_get_loop_start", 1},
    {"audio_sound_loop_end", 2},
    {"audio_sound_get_loop_end", 1},
    {"audio_group_load", 1},
    {"audio_group_unload", 1},
    {"audio_group_is_loaded", 1},
    {"audio_group_load_progress", 1},
    {"audio_group_name", 1},
    {"audio_group_stop_all", 1},
    {"audio_group_set_gain", 2},
    {"audio_group_get_gain", 1},
    {"audio_group_get_assets", 1},
    {"audio_sound_get_audio_group", 1},
    {"audio_create_buffer_sound", 6},
    {"audio_free_buffer_sound", 1},
    {"audio_create_play_queue", 3},
    {"audio_free_play_queue", 0},
    {"audio_queue_sound", 4},
    {"audio_start_recording", 1},
    {"audio_stop_recording", 1},
    {"audio_get_recorder_count", 0},
    {"audio_get_recorder_info", 1},
    {"audio_sound_get_listener_mask", 1},
    {"audio_sound_set_listener_mask", 2},
    {"audio_get_listener_mask", 0},
    {"audio_set_listener_mask", 1},
    {"audio_get_listener_info", 0},
    {"audio_get_listener_count", 0},
    {"audio_create_sync_group", 1},
    {"audio_destroy_sync_group", 1},
    {"audio_play_in_sync_group", 4},
    {"audio_start_sync_group", 1},
    {"audio_pause_sync_group", 1},
    {"audio_resume_sync_group", 1},
    {"audio_stop_sync_group", 1},
    {"audio_sync_group_get_track_pos", 1},
    {"audio_sync_group_debug", 1},
    {"audio_sync_group_is_playing", 1},
    {"audio_sync_group_is_paused", 1},
    {"audio_create_stream", 1},
    {"audio_destroy_stream", 1},
    {"audio_bus_create", 0},
    {"audio_effect_create", -1},
    {"audio_bus_get_emitters", 1},
    {"audio_bus_clear_emitters", 1},
    {"audio_debug", 1},
    {"audio_throw_on_error", 1},
    {"lin_to_db", 1},
    {"db_to_lin", 1},
};

// Parallel to kRows. An entry stays null until Audio_SetSoundBuiltin fills it, and
// InitSoundFunctions does not register a row whose entry is null.
BuiltinImpl s_impls[SOUND_BUILTIN_COUNT] = {};

// Gives each builtin the same signature, so the bodies can rely on the names result, argc and
// args. The two instance parameters are unnamed because no body here uses them.
#define BUILTIN(name) void name(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)

// The optional gain, offset, pitch and mask that follow `min` arguments:
// read only when one to four of them are given.
void ReadOptional(AudioPlayDescriptor& d, int32_t argc, RValue* args, int32_t min)
{
    // With min 3 and argc 5, extra is 2, so gain and offset are read while pitch and mask keep
    // what the descriptor already holds. With argc 8, extra is 5 and none of the four is read.
    const int32_t extra = argc - min;
    if (extra < 1 || extra > 4) return;
    if (Audio_ArgPresent(argc, args, min)) {
        // A string counts as gain 0 and is never handed to Arg_GetReal, so it cannot reach the
        // numeric conversion.
        const double g = RValue_GetKind(&args[min]) == VALUE_STRING ? 0.0 : Arg_GetReal(argc, args, min);
        d.gain = g > 0 ? g : 0; // NaN also gives 0
    }
    // An undefined argument is skipped, not treated as 0, so a script can pass undefined for the
    // offset and still give a pitch after it.
    if (extra >= 2 && Audio_ArgPresent(argc, args, min + 1)) {
        const double o = Arg_GetReal(argc, args, min + 1);
        // Exactly -1 passes through as a special value. Any other negative and NaN become 0, so
        // -0.5 gives 0 and 2.5 stays 2.5.
        d.offset = o == -1 ? -1 : (o > 0 ? o : 0);
    }
    if (extra >= 3 && Audio_ArgPresent(argc, args, min + 2)) {
        const double p = Arg_GetReal(argc, args, min + 2);
        // DBL_MIN is the smallest positive normal double, not the most negative one. Zero,
        // negatives and NaN all fail the comparison and become that tiny positive value, so the
        // descriptor's pitch is above zero whenever it is set here.
        d.pitch = p > DBL_MIN ? p : DBL_MIN;
    }
    // Overwrites any mask the caller put in the descriptor before this call, which is how an
    // explicit mask beats the one taken from an emitter.
    if (extra >= 4 && Audio_ArgPresent(argc, args, min + 3)) d.listenerMask = Arg_GetUInt32(argc, args, min + 3);
}

// The shared last step of the play builtins: the number Audio_SoundPlay returns replaces the -1
// that each of them stored at its start.
void PlayResult(RValue& result, const AudioPlayDescriptor& d) { RValue_SetReal(&result, double(Audio_SoundPlay(d))); }

BUILTIN(F_AudioPlaySound)
{
    // Stored before the argument check so that the early return after the error still leaves a
    // defined result.
    RValue_SetReal(&result, -1);
    if (argc < 3) {
        VM_Error("audio_play_sound requires at least 3 arguments");
        return;
    }
    AudioPlayDescriptor d;
    d.soundId = Arg_GetRef(argc, args, 0, REFTAG_SOUND, false);
    d.priority = Arg_GetReal(argc, args, 1);
    d.loop = Arg_GetBool(argc, args, 2);
    ReadOptional(d, argc, args, 3);
    PlayResult(result, d);
}

// The argument order differs from audio_play_sound: the emitter comes first, then the sound, and
// loop comes before priority.
BUILTIN(F_AudioPlaySoundOn)
{
    RValue_SetReal(&result, -1);
    if (argc < 4) {
        VM_Error("audio_play_sound_on requires at least 4 arguments");
        return;
    }
    AudioPlayDescriptor d;
    // The kind tells the bridge how the sound is placed: 2 goes with an emitter and 1 with a
    // position, while audio_play_sound leaves the descriptor's default.
    d.kind = 2;
    d.emitter = Arg_GetInt32(argc, args, 0);
    d.soundId = Arg_GetRef(argc, args, 1, REFTAG_SOUND, false);
    d.loop = Arg_GetBool(argc, args, 2);
    d.priority = Arg_GetReal(argc, args, 3);
    // The emitter's mask has to be fetched before ReadOptional runs, so that a mask given as the
    // eighth argument replaces it. If the guard refuses or the emitter does not exist, the
    // descriptor keeps its default mask and the play request is still made.
    if (Audio_Guard("Audio_EmitterExists")) {
        uint8_t exists = 0;
        Audio_CheckError(QBAL_EmitterExists(d.emitter, &exists));
        if (exists) {
            // Starts at 1, so a query that fails without writing leaves mask 1 and not 0.
            uint32_t mask = 1;
            Audio_CheckError(QBAL_EmitterGetListenerMask(d.emitter, &mask));
            d.listenerMask = mask;
        }
    }
    ReadOptional(d, argc, args, 4);
    PlayResult(result, d);
}

// Nine arguments are required, with loop at index 7 and priority at index 8. The optional ones
// start at index 9, so they are read for an argc of 10 to 13.
BUILTIN(F_AudioPlaySoundAt)
{
    RValue_SetReal(&result, -1);
    if (argc < 9) {
        VM_Error("audio_play_sound_at requires at least 9 arguments");
        return;
    }
    AudioPlayDescriptor d;
    d.kind = 1;
    d.soundId = Arg_GetRef(argc, args, 0, REFTAG_SOUND, false);
    // The descriptor takes positions and falloff values in single precision, so a value such as
    // 1e300 becomes FLT_MAX here.
    d.x = Audio_SaturateFloat(Arg_GetReal(argc, args, 1));
    d.y = Audio_SaturateFloat(Arg_GetReal(argc, args, 2));
    d.z = Audio_SaturateFloat(Arg_GetReal(argc, args, 3));
    d.falloffRef = Audio_SaturateFloat(Arg_GetReal(argc, args, 4));
    d.falloffMax = Audio_SaturateFloat(Arg_GetReal(argc, args, 5));
    d.falloffFactor = Audio_SaturateFloat(Arg_GetReal(argc, args, 6));
    d.loop = Arg_GetBool(argc, args, 7);
    d.priority = Arg_GetReal(argc, args, 8);
    ReadOptional(d, argc, args, 9);
    PlayResult(result, d);
}

// A member of a struct along its prototype chain; null when absent.
RValue* Member(CScriptObject* o, const char* name)
{
    // The depth limit ends the walk after 256 objects even if the prototype links form a loop. An
    // unset variable does not hide one of the same name further up, but a variable that holds
    // undefined counts as found and is returned.
    for (int depth = 0; o != nullptr && depth < 256; ++depth, o = o->prototype) {
        RValue* v = o->FindVariable(name);
        if (v != nullptr && RValue_GetKind(v) != VALUE_UNSET) return v;
    }
    return nullptr;
}

// Unlike the Arg_ readers, this takes a single value and needs no argument count or index. The
// caller must have checked the pointer that Member returned.
double Real(RValue* v) { return RValue_GetReal(v); }

BUILTIN(F_AudioPlaySoundExt)
{
    RValue_SetReal(&result, -1);
    // The struct itself is the only thing required. Each member is optional, and an absent one
    // leaves the descriptor's own default in place.
    if (argc < 1 || RValue_GetKind(&args[0]) != VALUE_OBJECT || args[0].obj == nullptr) {
        VM_Error("Error: audio_play_sound_ext -> argument must be a struct");
        return;
    }
    CScriptObject* s = args[0].obj;
    AudioPlayDescriptor d;
    // The Arg_ readers expect an argument list, so a single member is passed as a list of one:
    // count 1, index 0. The loop, emitter and listener_mask members are read the same way.
    if (RValue* v = Member(s, "sound")) d.soundId = Arg_GetRef(1, v, 0, REFTAG_SOUND, false);
    if (RValue* v = Member(s, "priority")) d.priority = Real(v);
    if (RValue* v = Member(s, "loop")) d.loop = Arg_GetBool(1, v, 0);
    // The gain, offset and pitch members are limited by the same rules as in ReadOptional, so a
    // change to a limit there has to be repeated here. The special handling of a string gain
    // exists only in ReadOptional.
    if (RValue* v = Member(s, "gain")) {
        const double g = Real(v);
        d.gain = g > 0 ? g : 0;
    }
    if (RValue* v = Member(s, "offset")) {
        const double o = Real(v);
        d.offset = o == -1 ? -1 : (o > 0 ? o : 0);
    }
    if (RValue* v = Member(s, "pitch")) {
        const double p = Real(v);
        d.pitch = p > DBL_MIN ? p : DBL_MIN;
    }
    // An emitter takes precedence over a position: when this member is found, the position member
    // is not looked at.
    if (RValue* v = Member(s, "emitter")) {
        d.kind = 2;
        d.emitter = Arg_GetInt32(1, v, 0);
        if (Audio_Guard("Audio_EmitterExists")) {
            uint8_t exists = 0;
            // The two library results are not passed to Audio_CheckError here, unlike in
            // F_AudioPlaySoundOn. A failed existence query simply leaves the descriptor's default
            // mask.
            if (QBAL_EmitterExists(d.emitter, &exists) == AUDIO_OK && exists) {
                uint32_t mask = 1;
                QBAL_EmitterGetListenerMask(d.emitter, &mask);
                d.listenerMask = mask;
            }
        }
    } else if (RValue* v = Member(s, "position")) {
        d.kind = 1;
        // A position that is not a struct keeps the positioned defaults.
        if (RValue_GetKind(v) == VALUE_OBJECT && v->obj != nullptr) {
            CScriptObject* p = v->obj;
            // Each coordinate and falloff member is looked up separately, so a position struct
            // with only x and y keeps the descriptor's z and falloff values.
            if (RValue* m = Member(p, "x")) d.x = Audio_SaturateFloat(Real(m));
            if (RValue* m = Member(p, "y")) d.y = Audio_SaturateFloat(Real(m));
            if (RValue* m = Member(p, "z")) d.z = Audio_SaturateFloat(Real(m));
            if (RValue* m = Member(p, "falloff_ref")) d.falloffRef = Audio_SaturateFloat(Real(m));
            if (RValue* m = Member(p, "falloff_max")) d.falloffMax = Audio_SaturateFloat(Real(m));
            if (RValue* m = Member(p, "falloff_fac")) d.falloffFactor = Audio_SaturateFloat(Real(m));
        }
    }
    // Read after the emitter branch so that an explicit mask replaces the emitter's own.
    if (RValue* v = Member(s, "listener_mask")) d.listenerMask = Arg_GetUInt32(1, v, 0);
    PlayResult(result, d);
}

// Bridges of the simple pattern: guard, call, check.
#define GUARD(name) if (!Audio_Guard(name)) return

// GUARD contains a return, so it leaves the whole builtin when the bridge refuses. Arguments are
// therefore converted before it, whether or not audio can be used, and a builtin with a default
// result must store it before GUARD. This one stores none and leaves the result as it was passed
// in.
BUILTIN(F_AudioStopSound)
{
    const int32_t id = Arg_GetInt32(argc, args, 0);
    GUARD("Audio_SoundStop");
    Audio_CheckError(QBAL_AudioStop(id));
}
BUILTIN(F_AudioPauseSound)
{
    const int32_t id = Arg_GetInt32(argc, args, 0);
    GUARD("Audio_SoundPause");
    Audio_CheckError(QBAL_AudioPause(id));
}
BUILTIN(F_AudioResumeSound)
{
    const int32_t id = Arg_GetInt32(argc, args, 0);
    GUARD("Audio_SoundResume");
    Audio_CheckError(QBAL_AudioResume(id));
}
BUILTIN(F_AudioPauseAll)
{
    GUARD("Audio_SoundPauseAll");
    Audio_CheckError(QBAL_AudioPauseAll());
}
BUILTIN(F_AudioResumeAll)
{
    GUARD("Audio_SoundResumeAll");
    Audio_CheckError(QBAL_AudioResumeAll());
}
BUILTIN(F_AudioStopAll)
{
    GUARD("Audio_SoundStopAll");
    Audio_CheckError(QBAL_AudioStopAll(0));
}

// Goes straight to Audio_SoundExists without a GUARD of its own, so the answer with no usable
// engine is whatever that bridge gives.
BUILTIN(F_AudioExists)
{
    RValue_SetReal(&result, 0);
    int32_t id;
    // The kind is checked first because only some values can name a sound. A missing argument,
    // undefined or a struct becomes id -1 instead of going through the integer conversion.
    const uint32_t kind = argc > 0 ? RValue_GetKind(&args[0]) : VALUE_UNDEFINED;
    // A reference keeps its type tag in the upper 32 bits and its id in the lower 32. One with the
    // sound tag and lower half 7 gives id 7, while one with any other tag gives -1, so the number
    // of another asset type is not taken for a sound.
    if (kind == VALUE_UNDEFINED || kind == VALUE_OBJECT) id = -1;
    else if (kind == VALUE_REF) id = uint32_t(uint64_t(args[0].v64) >> 32) == REFTAG_SOUND ? int32_t(args[0].v64) : -1;
    else id = Arg_GetInt32(argc, args, 0);
    RValue_SetReal(&result, Audio_SoundExists(id) ? 1 : 0);
}

// Asks the same question as F_AudioExists but converts the argument straight to an integer,
// without sorting out undefined, structs or references of other types first.
BUILTIN(F_AudioSoundIsPlayable)
{
    const int32_t id = Arg_GetInt32(argc, args, 0);
    RValue_SetReal(&result, Audio_SoundExists(id) ? 1 : 0);
}

// The pattern of the getters: store the default for a refused guard, give the out variable a
// matching start value for a call that fails without writing, then store what came back. Here the
// answer is a real 0 or 1, not a bool.
BUILTIN(F_AudioIsPlaying)
{
    const int32_t id = Arg_GetInt32(argc, args, 0);
    RValue_SetReal(&result, 0);
    GUARD("Audio_SoundIsPlaying");
    uint8_t on = 0;
    Audio_CheckError(QBAL_AudioIsPlaying(id, &on));
    RValue_SetReal(&result, on ? 1 : 0);
}

BUILTIN(F_AudioIsPaused)
{
    const int32_t id = Arg_GetInt32(argc, args, 0);
    RValue_SetReal(&result, 0);
    GUARD("Audio_SoundIsPaused");
    uint8_t on = 0;
    Audio_CheckError(QBAL_AudioIsPaused(id, &on));
    RValue_SetReal(&result, on ? 1 : 0);
}

// Both the stored result and the out variable start at -1, so a refused guard and a query that
// writes nothing look the same to the script.
BUILTIN(F_AudioGetType)
{
    const int32_t id = Arg_GetInt32(argc, args, 0);
    RValue_SetReal(&result, -1);
    GUARD("Audio_SoundGetType");
    int32_t type = -1;
    Audio_CheckError(QBAL_AudioGetType(id, &type));
    RValue_SetReal(&result, type);
}

// Has no guard or default of its own, so Audio_SoundGetName must return a string that can be
// stored in every case.
BUILTIN(F_AudioGetName)
{
    const int32_t id = Arg_GetInt32(argc, args, 0);
    RValue_SetString(&result, Audio_SoundGetName(id));
}

// The script gets a tagged sound reference, not a plain number. It gets undefined when the guard
// refuses or when the asset is still -1 after the query.
BUILTIN(F_AudioSoundGetAsset)
{
    const int32_t id = Arg_GetInt32(argc, args, 0);
    RValue_SetUndefined(&result);
    GUARD("Audio_SoundGetIdFromVoice");
    int32_t asset = -1;
    Audio_CheckError(QBAL_AudioGetIdFromVoice(id, &asset));
    if (asset != -1) RValue_SetRef(&result, REFTAG_SOUND, asset);
}

// The group is returned as an int32, with -1 when the guard refuses or the query writes nothing.
BUILTIN(F_AudioSoundGetAudioGroup)
{
    const int32_t id = Arg_GetInt32(argc, args, 0);
    RValue_SetInt32(&result, -1);
    GUARD("Audio_SoundGetGroupId");
    int32_t group = -1;
    Audio_CheckError(QBAL_AudioGetGroupId(id, &group));
    RValue_SetInt32(&result, group);
}

// The optional time of the gain setters.
int32_t OptionalTime(int32_t argc, RValue* args, int32_t i)
{
    // A missing or undefined time becomes 0. For index 2, an argc of 2 gives 0, and an argc of 3
    // gives the third argument unless that is undefined.
    return argc >= i + 1 && Audio_ArgPresent(argc, args, i) ? Arg_GetInt32(argc, args, i) : 0;
}

// The gain is passed on as converted. The lower limit of 0 that the play builtins put on their
// gain is not applied here.
BUILTIN(F_AudioSoundGain)
{
    const int32_t id = Arg_GetInt32(argc, args, 0);
    const float gain = Arg_GetFloat(argc, args, 1);
    const int32_t ms = OptionalTime(argc, args, 2);
    GUARD("Audio_SoundSetGain");
    Audio_CheckError(QBAL_AudioSetGain(id, gain, ms));
}

BUILTIN(F_AudioSoundGetGain)
{
    const int32_t id = Arg_GetInt32(argc, args, 0);
    RValue_SetReal(&result, 0);
    GUARD("Audio_SoundGetGain");
    float g = 0;
    Audio_CheckError(QBAL_AudioGetGain(id, &g));
    RValue_SetReal(&result, g);
}

BUILTIN(F_AudioSoundPitch)
{
    const int32_t id = Arg_GetInt32(argc, args, 0);
    const float pitch = Arg_GetFloat(argc, args, 1);
    GUARD("Audio_SoundSetPitch");
    Audio_CheckError(QBAL_AudioSetPitch(id, pitch));
}

// The default is 1 and not 0, because 1 is the pitch factor that leaves a sound unchanged.
BUILTIN(F_AudioSoundGetPitch)
{
    const int32_t id = Arg_GetInt32(argc, args, 0);
    RValue_SetReal(&result, 1);
    GUARD("Audio_SoundGetPitch");
    float p = 1;
    Audio_CheckError(QBAL_AudioGetPitch(id, &p));
    RValue_SetReal(&result, p);
}

// Uses -1 as the default, so a failed query can be told apart from a sound of length 0.
BUILTIN(F_AudioSoundLength)
{
    const int32_t id = Arg_GetInt32(argc, args, 0);
    RValue_SetReal(&result, -1);
    GUARD("Audio_SoundGetDuration");
    float s = -1;
    Audio_CheckError(QBAL_AudioGetDuration(id, &s));
    RValue_SetReal(&result, s);
}

// The position is handed over in single precision, whereas the loop start and end builtins keep
// their times in double.
BUILTIN(F_AudioSoundSetTrackPosition)
{
    const int32_t id = Arg_GetInt32(argc, args, 0);
    const float s = Arg_GetFloat(argc, args, 1);
    GUARD("Audio_SoundSetPlaybackPosition");
    Audio_CheckError(QBAL_AudioSetPlaybackPosition(id, s));
}

BUILTIN(F_AudioSoundGetTrackPosition)
{
    const int32_t id = Arg_GetInt32(argc, args, 0);
    RValue_SetReal(&result, 0);
    GUARD("Audio_SoundGetPlaybackPosition");
    float s = 0;
    Audio_CheckError(QBAL_AudioGetPlaybackPosition(id, &s));
    RValue_SetReal(&result, s);
}

BUILTIN(F_AudioSoundLoop)
{
    const int32_t id = Arg_GetInt32(argc, args, 0);
    const bool on = Arg_GetBool(argc, args, 1);
    GUARD("Audio_LoopSetState");
    Audio_CheckError(QBAL_LoopSetState(id, on));
}

BUILTIN(F_AudioSoundGetLoop)
{
    const int32_t id = Arg_GetInt32(argc, args, 0);
    RValue_SetBool(&result, false);
    GUARD("Audio_LoopGetState");
    uint8_t on = 0;
    Audio_CheckError(QBAL_LoopGetState(id, &on));
    RValue_SetBool(&result, on != 0);
}

BUILTIN(F_AudioSoundLoopStart)
{
    const int32_t id = Arg_GetInt32(argc, args, 0);
    const double s = Arg_GetReal(argc, args, 1);
    GUARD("Audio_LoopSetStart");
    Audio_CheckError(QBAL_LoopSetStart(id, s));
}

BUILTIN(F_AudioSoundGetLoopStart)
{
    const int32_t id = Arg_GetInt32(argc, args, 0);
    RValue_SetReal(&result, 0);
    GUARD("Audio_LoopGetStart");
    double s = 0;
    Audio_CheckError(QBAL_LoopGetStart(id, &s));
    RValue_SetReal(&result, s);
}

BUILTIN(F_AudioSoundLoopEnd)
{
    const int32_t id = Arg_GetInt32(argc, args, 0);
    const double s = Arg_GetReal(argc, args, 1);
    GUARD("Audio_LoopSetEnd");
    Audio_CheckError(QBAL_LoopSetEnd(id, s));
}

BUILTIN(F_AudioSoundGetLoopEnd)
{
    const int32_t id = Arg_GetInt32(argc, args, 0);
    RValue_SetReal(&result, 0);
    GUARD("Audio_LoopGetEnd");
    double s = 0;
    Audio_CheckError(QBAL_LoopGetEnd(id, &s));
    RValue_SetReal(&result, s);
}

// The unsigned mask is returned as a signed int32 with the same bits, so a mask with only the top
// bit set, 0x80000000, reaches the script as -2147483648.
BUILTIN(F_AudioSoundGetListenerMask)
{
    const int32_t id = Arg_GetInt32(argc, args, 0);
    RValue_SetInt32(&result, 0);
    GUARD("Audio_SoundGetListenerMask");
    uint32_t mask = 0;
    Audio_CheckError(QBAL_AudioGetListenerMask(id, &mask));
    RValue_SetInt32(&result, int32_t(mask));
}

BUILTIN(F_AudioSoundSetListenerMask)
{
    const int32_t id = Arg_GetInt32(argc, args, 0);
    const uint32_t mask = Arg_GetUInt32(argc, args, 1);
    GUARD("Audio_SoundSetListenerMask");
    Audio_CheckError(QBAL_AudioSetListenerMask(id, mask));
}

// Returns 1 without asking the engine. Of the three audio_system builtins, only
// audio_system_is_available reflects the engine's state.
BUILTIN(F_AudioSystem) { RValue_SetInt32(&result, 1); }

BUILTIN(F_AudioSystemIsAvailable) { RValue_SetBool(&result, Audio_EngineIsAvailable()); }

BUILTIN(F_AudioSystemIsInitialised) { RValue_SetBool(&result, true); }

BUILTIN(F_AudioChannelNum)
{
    int32_t n = Arg_GetInt32(argc, args, 0);
    GUARD("Audio_EngineSetNumVoices");
    // Every voice is a source mixed in every block: the count is bounded.
    if (n > kQbalMaxVoices) {
        VM_Warning("audio_channel_num: %d voices is more than the %d supported; using %d\n", n, kQbalMaxVoices,
                   kQbalMaxVoices);
        n = kQbalMaxVoices;
    }
    Audio_CheckError(QBAL_EngineSetNumVoices(n));
}

// The model number is not checked here, so an unknown one is left for the library to judge and
// Audio_CheckError to handle.
BUILTIN(F_AudioFalloffSetModel)
{
    const int32_t model = Arg_GetInt32(argc, args, 0);
    GUARD("Audio_EngineSetFalloffModel");
    Audio_CheckError(QBAL_EngineSetFalloffModel(model));
}

BUILTIN(F_AudioDebug)
{
    const bool on = Arg_GetBool(argc, args, 0);
    GUARD("Audio_EngineSetDebugMode");
    // The hook runs before the library call, so the overlay is switched even if the library then
    // reports an error.
    if (g_AudioDebugOverlayHook) g_AudioDebugOverlayHook(on);
    Audio_CheckError(QBAL_EngineSetDebugMode(on));
}

// Sets a global flag without a guard, so it can be changed even when the engine cannot be used.
BUILTIN(F_AudioThrowOnError) { g_AudioThrowOnError = Arg_GetBool(argc, args, 0); }

BUILTIN(F_LinToDb)
{
    const double lin = Arg_GetReal(argc, args, 0);
    // Minus infinity is the decibel value of a linear gain of 0, so a refused guard reads as
    // silence. The float infinity used as the out variable's start value widens to the same
    // double.
    RValue_SetReal(&result, -HUGE_VAL);
    GUARD("Audio_LinToDb");
    float db = -HUGE_VALF;
    Audio_CheckError(QBAL_LinToDb(float(lin), &db));
    RValue_SetReal(&result, db);
}

BUILTIN(F_DbToLin)
{
    const double db = Arg_GetReal(argc, args, 0);
    // The counterpart of the default in F_LinToDb: 0 is the linear gain of minus infinity
    // decibels. For a normal input, 20 dB gives 10.
    RValue_SetReal(&result, 0);
    GUARD("Audio_DbToLin");
    float lin = 0;
    Audio_CheckError(QBAL_DbToLin(float(db), &lin));
    RValue_SetReal(&result, lin);
}

// Only writes a line to the debug output. The music builtins make no library call, and apart from
// audio_music_is_playing they leave the result untouched.
void Deprecated(const char* name) { g_DebugOutput.Output("%s :: deprecated function\n", name); }
BUILTIN(F_AudioPlayMusic) { Deprecated("audio_play_music"); }
BUILTIN(F_AudioStopMusic) { Deprecated("audio_stop_music"); }
BUILTIN(F_AudioPauseMusic) { Deprecated("audio_pause_music"); }
BUILTIN(F_AudioResumeMusic) { Deprecated("audio_resume_music"); }
// The one music builtin that answers a question, so it stores false and a script waiting for music
// to end does not wait forever.
BUILTIN(F_AudioMusicIsPlaying)
{
    Deprecated("audio_music_is_playing");
    RValue_SetBool(&result, false);
}
BUILTIN(F_AudioMusicGain) { Deprecated("audio_music_gain"); }

// ---- audio groups -------------------------------------------------------------------

BUILTIN(F_AudioGroupLoad)
{
    // Unlike the other group builtins, this one has no GUARD here and returns the answer of
    // Audio_GroupLoad directly.
    const int32_t group = Arg_GetInt32(argc, args, 0);
    RValue_SetBool(&result, Audio_GroupLoad(group));
}

BUILTIN(F_AudioGroupUnload)
{
    const int32_t group = Arg_GetInt32(argc, args, 0);
    RValue_SetBool(&result, false);
    GUARD("Audio_GroupUnload");
    // True needs both a guard that passes and an AUDIO_OK from the check. A library error gives
    // the same false as a refused guard.
    RValue_SetBool(&result, Audio_CheckError(QBAL_GroupUnload(group)) == AUDIO_OK);
}

BUILTIN(F_AudioGroupIsLoaded)
{
    const int32_t group = Arg_GetInt32(argc, args, 0);
    RValue_SetBool(&result, false);
    GUARD("Audio_GroupIsLoaded");
    int32_t state = 0;
    Audio_CheckError(QBAL_GroupIsLoaded(group, &state));
    // Only state 2 counts as loaded. Every other state gives false, as does a failed query that
    // leaves the starting 0.
    RValue_SetBool(&result, state == 2);
}

BUILTIN(F_AudioGroupLoadProgress)
{
    const int32_t group = Arg_GetInt32(argc, args, 0);
    RValue_SetReal(&result, 0);
    GUARD("Audio_GroupGetLoadProgress");
    double p = 0;
    Audio_CheckError(QBAL_GroupGetLoadProgress(group, &p));
    RValue_SetReal(&result, p);
}

BUILTIN(F_AudioGroupName)
{
    const int32_t group = Arg_GetInt32(argc, args, 0);
    // This default is an ordinary string, not the undefined value, so a script has to compare text
    // to detect it. It stays in place when the guard refuses, the query fails or the library
    // returns a null name.
    RValue_SetString(&result, "<undefined>");
    GUARD("Audio_GroupGetName");
    const char* name = nullptr;
    if (Audio_CheckError(QBAL_GroupGetName(group, &name)) == AUDIO_OK && name != nullptr)
        RValue_SetString(&result, name);
}

BUILTIN(F_AudioGroupStopAll)
{
    const int32_t group = Arg_GetInt32(argc, args, 0);
    GUARD("Audio_GroupStopAll");
    Audio_CheckError(QBAL_GroupStopAll(group));
}

// The optional third argument is a time read by OptionalTime, as in F_AudioSoundGain, so leaving
// it out passes 0.
BUILTIN(F_AudioGroupSetGain)
{
    const int32_t group = Arg_GetInt32(argc, args, 0);
    const float gain = Arg_GetFloat(argc, args, 1);
    const int32_t ms = OptionalTime(argc, args, 2);
    GUARD("Audio_GroupSetGain");
    Audio_CheckError(QBAL_GroupSetGain(group, gain, ms));
}

BUILTIN(F_AudioGroupGetGain)
{
    const int32_t group = Arg_GetInt32(argc, args, 0);
    RValue_SetReal(&result, 0);
    GUARD("Audio_GroupGetGain");
    float g = 0;
    Audio_CheckError(QBAL_GroupGetGain(group, &g));
    RValue_SetReal(&result, g);
}

BUILTIN(F_AudioGroupGetAssets)
{
    const int32_t group = Arg_GetInt32(argc, args, 0);
    // The array is created before the guard, so a refused guard, a failed count or an empty group
    // still gives the script an empty array it can loop over.
    RefArray* out = Array_MakeFresh(&result, nullptr);
    if (out == nullptr || !Audio_Guard("Audio_GroupGetAssetIds")) return;
    int32_t n = 0;
    // The test for n <= 0 matters beyond empty groups: a negative count cast to size_t would
    // become a huge vector size.
    if (Audio_CheckError(QBAL_GroupGetNumAssets(group, &n)) != AUDIO_OK || n <= 0) return;
    // The vector must hold n entries before the call, because the library writes through the raw
    // pointer. Entries it does not write stay -1 and are still pushed into the result.
    std::vector<int32_t> ids(size_t(n), -1);
    Audio_CheckError(QBAL_GroupGetAssetIds(group, ids.data()));
    for (int32_t id : ids) {
        // The ids are pushed as plain int32 values, not as the tagged sound references that
        // F_AudioSoundGetAsset returns.
        RValue v = RValue_MakeInt32(id);
        Array_PushValue(out, &v);
    }
}

// Pairs a function with its script name. Entries are matched to kRows by name, so their order here
// has no effect on registration.
struct Impl {
    const char* name;
    BuiltinImpl impl;
};

// A new builtin needs both a row in kRows and an entry in a list like this one. A name that kRows
// lacks is dropped silently, because InstallOwn ignores the false it gets back. Rows such as
// audio_bus_create have no entry here and stay empty unless one of the other install functions
// fills them.
const Impl kImpls[] = {
    {"audio_system", F_AudioSystem},
    {"audio_play_sound", F_AudioPlaySound},
    {"audio_play_sound_on", F_AudioPlaySoundOn},
    {"audio_play_sound_at", F_AudioPlaySoundAt},
    {"audio_play_sound_ext", F_AudioPlaySoundExt},
    {"audio_falloff_set_model", F_AudioFalloffSetModel},
    {"audio_stop_sound", F_AudioStopSound},
    {"audio_pause_sound", F_AudioPauseSound},
    {"audio_resume_sound", F_AudioResumeSound},
    {"audio_pause_all", F_AudioPauseAll},
    {"audio_resume_all", F_AudioResumeAll},
    {"audio_is_playing", F_AudioIsPlaying},
    {"audio_is_paused", F_AudioIsPaused},
    {"audio_exists", F_AudioExists},
    {"audio_system_is_available", F_AudioSystemIsAvailable},
    {"audio_system_is_initialised", F_AudioSystemIsInitialised},
    {"audio_sound_is_playable", F_AudioSoundIsPlayable},
    {"audio_get_type", F_AudioGetType},
    {"audio_channel_num", F_AudioChannelNum},
    {"audio_play_music", F_AudioPlayMusic},
    {"audio_stop_music", F_AudioStopMusic},
    {"audio_pause_music", F_AudioPauseMusic},
    {"audio_resume_music", F_AudioResumeMusic},
    {"audio_music_is_playing", F_AudioMusicIsPlaying},
    {"audio_music_gain", F_AudioMusicGain},
    {"audio_sound_gain", F_AudioSoundGain},
    {"audio_sound_pitch", F_AudioSoundPitch},
    {"audio_stop_all", F_AudioStopAll},
    {"audio_sound_length", F_AudioSoundLength},
    {"audio_sound_get_gain", F_AudioSoundGetGain},
    {"audio_sound_get_pitch", F_AudioSoundGetPitch},
    {"audio_get_name", F_AudioGetName},
    {"audio_sound_get_asset", F_AudioSoundGetAsset},
    {"audio_sound_set_track_position", F_AudioSoundSetTrackPosition},
    {"audio_sound_get_track_position", F_AudioSoundGetTrackPosition},
    {"audio_sound_loop", F_AudioSoundLoop},
    {"audio_sound_get_loop", F_AudioSoundGetLoop},
    {"audio_sound_loop_start", F_AudioSoundLoopStart},
    {"audio_sound_get_loop_start", F_AudioSoundGetLoopStart},
    {"audio_sound_loop_end", F_AudioSoundLoopEnd},
    {"audio_sound_get_loop_end", F_AudioSoundGetLoopEnd},
    {"audio_group_load", F_AudioGroupLoad},
    {"audio_group_unload", F_AudioGroupUnload},
    {"audio_group_is_loaded", F_AudioGroupIsLoaded},
    {"audio_group_load_progress", F_AudioGroupLoadProgress},
    {"audio_group_name", F_AudioGroupName},
    {"audio_group_stop_all", F_AudioGroupStopAll},
    {"audio_group_set_gain", F_AudioGroupSetGain},
    {"audio_group_get_gain", F_AudioGroupGetGain},
    {"audio_group_get_assets", F_AudioGroupGetAssets},
    {"audio_sound_get_audio_group", F_AudioSoundGetAudioGroup},
    {"audio_sound_get_listener_mask", F_AudioSoundGetListenerMask},
    {"audio_sound_set_listener_mask", F_AudioSoundSetListenerMask},
    {"audio_debug", F_AudioDebug},
    {"audio_throw_on_error", F_AudioThrowOnError},
    {"lin_to_db", F_LinToDb},
    {"db_to_lin", F_DbToLin},
};

// This file's functions go in first, so an install function that sets the same name afterwards
// replaces the entry. The return value is always true and exists only to initialise the static in
// InitSoundFunctions.
bool InstallOwn()
{
    for (const Impl& i : kImpls) Audio_SetSoundBuiltin(i.name, i.impl);
    Audio_InstallBusBuiltins();
    Audio_InstallQueueBuiltins();
    Audio_InstallRecordingBuiltins();
    Audio_InstallStreamBuiltins();
    return true;
}

} // namespace

// Finds the row by an exact, case-sensitive name and replaces whatever function it held; a null
// impl empties the row again. It returns false for a null or unknown name. It does not register
// anything itself, so a change reaches Function_Add only through a later InitSoundFunctions call.
bool Audio_SetSoundBuiltin(const char* name, BuiltinImpl impl)
{
    if (name == nullptr) return false;
    for (int32_t i = 0; i < SOUND_BUILTIN_COUNT; ++i)
        if (strcmp(kRows[i].name, name) == 0) {
            s_impls[i] = impl;
            return true;
        }
    return false;
}

void InitSoundFunctions()
{
    // A static local is initialised once, so the table is filled on the first call only. A
    // function set before that call is overwritten if InstallOwn sets the same name, while one set
    // after it is kept when this runs again.
    static const bool installed = InstallOwn();
    (void)installed;
    // This loop runs on every call, unlike the install step above. Rows are added in table order
    // and empty ones are skipped, so a name without a function is never registered by this loop.
    for (int32_t i = 0; i < SOUND_BUILTIN_COUNT; ++i)
        if (s_impls[i] != nullptr) Function_Add(kRows[i].name, s_impls[i], kRows[i].argCount);
}
