// Streams scripts make from sound files, and sync groups: tracks that
// start, pause, resume and stop together.
#include "QBAL/src/AudioStreamFunctions.h"
#include "audio/AudioBridge.h"
#include "audio/AudioBuiltinsInstall.h"
#include "audio/SoundBuiltins.h"
#include "vm/Builtins.h"

namespace {

#define BUILTIN(name) void name(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)

// Without a name argument the script gets a sound reference of -1 and no stream is attempted.
BUILTIN(F_AudioCreateStream)
{
    const char* name = Arg_GetString(argc, args, 0);
    RValue_SetRef(&result, REFTAG_SOUND, -1);
    if (name == nullptr) return;
    RValue_SetRef(&result, REFTAG_SOUND, Audio_StreamCreate(name));
}

BUILTIN(F_AudioDestroyStream)
{
    const int32_t id = Arg_GetInt32(argc, args, 0);
    // The answer is the number 1 or -1, not a bool, so scripts should compare it with those
    // values.
    RValue_SetReal(&result, Audio_StreamFree(id) ? 1 : -1);
}

BUILTIN(F_AudioCreateSyncGroup)
{
    const int32_t looping = Arg_GetInt32(argc, args, 0);
    RValue_SetInt32(&result, -1);
    if (!Audio_Guard("Audio_SyncGroupCreate")) return;
    int32_t index = -1;
    // Any looping value above zero becomes 1; zero and negative numbers become 0. The index is
    // handed on only if the library reports success, otherwise the -1 set above stands.
    if (Audio_CheckError(QBAL_SyncGroupCreate(looping > 0 ? 1 : 0, &index)) == AUDIO_OK) RValue_SetInt32(&result, index);
}

BUILTIN(F_AudioDestroySyncGroup)
{
    const int32_t group = Arg_GetInt32(argc, args, 0);
    // The script gets undefined whether or not the group existed; a failure shows only through the
    // bridge's checker.
    RValue_SetUndefined(&result);
    if (!Audio_Guard("Audio_SyncGroupFree")) return;
    Audio_CheckError(QBAL_SyncGroupFree(group));
}

BUILTIN(F_AudioPlayInSyncGroup)
{
    const int32_t group = Arg_GetInt32(argc, args, 0);
    const int32_t sound = Arg_GetRef(argc, args, 1, REFTAG_SOUND, false);
    RValue_SetInt32(&result, -1);
    if (!Audio_Guard("Audio_SyncGroupAddSound")) return;
    int32_t track = -1;
    // The script receives the library's track number on success and -1 in all other cases,
    // including a refusal by the guard.
    if (Audio_CheckError(QBAL_SyncGroupAddSound(group, sound, &track)) == AUDIO_OK) RValue_SetInt32(&result, track);
}

// The four that only act on the group.
template <AudioResult (*Action)(int32_t), const char* const* Bridge>
void SyncAction(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const int32_t group = Arg_GetInt32(argc, args, 0);
    RValue_SetUndefined(&result);
    // The name is read through the pointer when the builtin is called, and it is the only thing
    // besides the library function that differs between the four instances.
    if (!Audio_Guard(*Bridge)) return;
    Audio_CheckError(Action(group));
}
// A string literal cannot be a template argument, so each name is kept in a variable with a fixed
// address, and that address is passed instead.
const char* const kPlay = "Audio_SyncGroupPlay";
const char* const kStop = "Audio_SyncGroupStop";
const char* const kPause = "Audio_SyncGroupPause";
const char* const kResume = "Audio_SyncGroupResume";

BUILTIN(F_AudioSyncGroupGetTrackPos)
{
    const int32_t group = Arg_GetInt32(argc, args, 0);
    // Zero is also the answer when the guard refuses or the library fails, so it does not prove
    // that the group stands at its start.
    RValue_SetReal(&result, 0);
    if (!Audio_Guard("Audio_SyncGroupGetPlaybackPosition")) return;
    float seconds = 0;
    if (Audio_CheckError(QBAL_SyncGroupGetPlaybackPosition(group, &seconds)) == AUDIO_OK)
        RValue_SetReal(&result, double(seconds));
}

// Reads no argument and touches no group; a script call simply gets undefined.
BUILTIN(F_AudioSyncGroupDebug)
{
    (void)argc, (void)args;
    RValue_SetUndefined(&result);
}

BUILTIN(F_AudioSyncGroupIsPlaying)
{
    const int32_t group = Arg_GetInt32(argc, args, 0);
    RValue_SetBool(&result, false);
    if (!Audio_Guard("Audio_SyncGroupIsPlaying")) return;
    // The library reports through a byte, and any nonzero value counts as true. The byte starts at
    // 0, and the script's answer stays false if the call fails.
    uint8_t on = 0;
    if (Audio_CheckError(QBAL_SyncGroupIsPlaying(group, &on)) == AUDIO_OK) RValue_SetBool(&result, on != 0);
}

BUILTIN(F_AudioSyncGroupIsPaused)
{
    const int32_t group = Arg_GetInt32(argc, args, 0);
    RValue_SetBool(&result, false);
    if (!Audio_Guard("Audio_SyncGroupIsPaused")) return;
    uint8_t on = 0;
    if (Audio_CheckError(QBAL_SyncGroupIsPaused(group, &on)) == AUDIO_OK) RValue_SetBool(&result, on != 0);
}

} // namespace

void Audio_InstallStreamBuiltins()
{
    Audio_SetSoundBuiltin("audio_create_sync_group", F_AudioCreateSyncGroup);
    Audio_SetSoundBuiltin("audio_destroy_sync_group", F_AudioDestroySyncGroup);
    Audio_SetSoundBuiltin("audio_play_in_sync_group", F_AudioPlayInSyncGroup);
    // Each instance pairs a library function with the name its guard is given. A mismatched pair
    // would still compile and act on the group, but under the wrong name, so change both together.
    Audio_SetSoundBuiltin("audio_start_sync_group", SyncAction<QBAL_SyncGroupPlay, &kPlay>);
    Audio_SetSoundBuiltin("audio_pause_sync_group", SyncAction<QBAL_SyncGroupPause, &kPause>);
    Audio_SetSoundBuiltin("audio_resume_sync_group", SyncAction<QBAL_SyncGroupResume, &kResume>);
    Audio_SetSoundBuiltin("audio_stop_sync_group", SyncAction<QBAL_SyncGroupStop, &kStop>);
    Audio_SetSoundBuiltin("audio_sync_group_get_track_pos", F_AudioSyncGroupGetTrackPos);
    Audio_SetSoundBuiltin("audio_sync_group_debug", F_AudioSyncGroupDebug);
    Audio_SetSoundBuiltin("audio_sync_group_is_playing", F_AudioSyncGroupIsPlaying);
    Audio_SetSoundBuiltin("audio_sync_group_is_paused", F_AudioSyncGroupIsPaused);
    Audio_SetSoundBuiltin("audio_create_stream", F_AudioCreateStream);
    Audio_SetSoundBuiltin("audio_destroy_stream", F_AudioDestroyStream);
}
